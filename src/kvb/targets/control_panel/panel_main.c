// halvorn-control-panel.exe: the settings panel, a desktop program.
#include "panel_window.h"

int
main(void)
{
	return panel_main();
}
