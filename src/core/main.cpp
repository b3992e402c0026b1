#include "core/startup.h"

int main(int argc, char** argv, char** envp) { return ZibMain(argc, argv, envp); }
