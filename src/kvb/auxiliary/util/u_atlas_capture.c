// Atlas captures ordered through the capture mailbox or trigger files.
#include "u_atlas_capture.h"

#include "u_not_built.h"

#include <string.h>

int
mcp_capture_mailbox_init(struct mcp_capture_mailbox *mb)
{
	memset(mb, 0, sizeof(*mb));
	return (int)u_not_built(__func__);
}

void
mcp_capture_mailbox_fini(struct mcp_capture_mailbox *mb)
{
	(void)mb;
}

void
mcp_capture_set_hooks(mcp_capture_hook_fn attach, mcp_capture_hook_fn detach)
{
	(void)attach;
	(void)detach;
}

void
mcp_capture_attach(struct mcp_capture_mailbox *mb)
{
	(void)mb;
}

void
mcp_capture_detach(void)
{
}

struct mcp_capture_mailbox *
mcp_capture_get_active(void)
{
	return NULL;
}

uint8_t
mcp_capture_mailbox_post_and_wait(const char *path, int32_t mode, struct mcp_capture_mailbox *mb)
{
	(void)path;
	(void)mode;
	(void)mb;
	u_not_built(__func__);
	return 0;
}

bool
mcp_capture_mailbox_take(struct mcp_capture_mailbox *mb, char out_path[U_ATLAS_CAPTURE_PATH_SIZE], int32_t *out_mode)
{
	(void)mb;
	(void)out_path;
	(void)out_mode;
	return false;
}

void
mcp_capture_mailbox_complete(struct mcp_capture_mailbox *mb, uint8_t result)
{
	(void)mb;
	(void)result;
}

const char *
u_atlas_capture_check_path(const char *path)
{
	(void)path;
	return "not built";
}

void
u_atlas_capture_poll(struct u_atlas_capture_order *out_order, struct mcp_capture_mailbox *mb)
{
	(void)mb;
	memset(out_order, 0, sizeof(*out_order));
}

uint32_t
u_atlas_capture_build_triggers(const char *temp_dir,
                               const char *exe_name,
                               struct u_atlas_capture_trigger out[U_ATLAS_CAPTURE_MAX_TRIGGERS])
{
	(void)temp_dir;
	(void)exe_name;
	(void)out;
	return 0;
}
