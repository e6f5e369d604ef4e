// The panel's page: one Dear ImGui window over the whole display that shows
// the state and calls the button functions of panel_app.h.
#pragma once

#include "panel_app.h"

// Draws the page into the current ImGui frame.
void
panel_draw(struct panel_app *app);
