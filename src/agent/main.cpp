// quelto-agent: entry point. Everything else lives in the agent library.
#include "agent/app.hpp"

int main(int argc, char** argv) { return quelto::agent::process_main(argc, argv, quelto::agent::kSystemProcessEntry); }
