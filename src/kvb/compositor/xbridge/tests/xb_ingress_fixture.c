// The ingress side of the bridge record for the adaptive-ingress tests
// (xb_ingress_fixture.h).
#include "xb_ingress_fixture.h"

#include "comp_xbridge_internal.h"

void
xb_fixture_ingress_ring(struct comp_xbridge *xb, void *opening0, void *opening1, int back_fence)
{
	xb->ingress_openings[0] = opening0;
	xb->ingress_openings[1] = opening1;
	xb->back_fence = back_fence != 0;
}

uint32_t
xb_fixture_ingress_mode(struct comp_xbridge *xb)
{
	return xb->ingress_mode;
}

void
xb_fixture_set_ingress_mode(struct comp_xbridge *xb, uint32_t mode)
{
	xb->ingress_mode = mode;
}
