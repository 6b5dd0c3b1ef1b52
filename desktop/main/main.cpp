// The executable: a helper mode when the first argument names one, else the desktop application.
#include <iostream>

#include "entry/entry.h"

int main(int argc, char** argv) {
    const auto modes = morvellan::entry::helper_modes();
    return morvellan::entry::dispatch(argc, argv, modes, [] {
        std::cerr << "morvellan: the desktop window is not available yet" << std::endl;
        return 1;
    });
}
