// The least a helper start can cost: a C++ program that reads its input's first line (or all of it,
// when it has no line feed) and writes a fixed answer.
#include <iostream>
#include <string>

int main() {
    std::string line;
    std::getline(std::cin, line);
    std::cout << R"({"id":1,"jsonrpc":"2.0","result":{}})" << std::endl;
    return 0;
}
