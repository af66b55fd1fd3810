#include "main/app_main.h"

namespace pelm::main {

int run(int, char**) { return 0; }

}  // namespace pelm::main
