/*
 * Passes the arguments to runHost and exits with its result.
 */
#include "app/widgets/HostLaunch.h"

int main(int argc, char** argv) { return quillmere::runHost(argc, argv); }
