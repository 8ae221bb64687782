#include "cmd/vellicor/daemon.h"

int main(int argc, char** argv) { return vellicor::cmd::RunDaemon(argc, argv); }
