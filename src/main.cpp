#include "EntryPoint.h"

int main(int argc, char** argv) { return vidhubd_main(argc, argv); }
