/*
 * Process entry point that hands argc and argv to `pelm::main::run`.
 */
#include "main/app_main.h"

int main(int argc, char** argv) { return pelm::main::run(argc, argv); }
