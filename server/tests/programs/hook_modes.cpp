// Stands in for the entry point's switch, so tests run the hook modes as a process of their own.
#include <cstring>

#include "provider/hooks/system_prompt.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--system-prompt-hook") == 0) {
        return morvellan_server::provider::hooks::run_system_prompt_hook();
    }
    return 2;
}
