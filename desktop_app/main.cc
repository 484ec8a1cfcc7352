// velmora_agent's main function.
#include "desktop_app/app_entry.h"
#include "desktop_app/builtin_context.h"

// Runs the shared entry point with the built-in context builder.
int main(int argc, char** argv) { return orvanti::desktop::app_main(argc, argv, orvanti::desktop::build_app_context); }
