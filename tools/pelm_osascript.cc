// pelm-osascript: runs the dialog scripts of Pelm Drive where the system has
// no script runner of its own.
#include "platform/osascript/presenters.h"

int main(int argc, char** argv) { return pelm::platform::osascript::helper_main(argc, argv); }
