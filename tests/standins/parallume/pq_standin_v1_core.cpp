// Stand-in of the maker's SDK library ParallumeCore.dll, for tests only;
// never installed. Contexts can be created while the stand-in service runs
// with a live connection; otherwise creation throws
// PQ::ServerNotAvailableException, as the plug-in expects of the SDK.

#include "kelvra_pq_v1.h"
#include "pq_standin_block.h"

#include <windows.h>

#include <cstring>

namespace {

bool
service_up()
{
	pq_standin_block b;
	return pq_standin_block_read(&b) && b.connection_state != 2;
}

class standin_context : public PQ::PQContext
{
public:
	bool initialized = false;
};

} // namespace

PQ::PQContext *
PQ::PQContext::create(int network_mode)
{
	if (!service_up()) {
		throw PQ::ServerNotAvailableException("PQ service not available (stand-in)");
	}
	return new standin_context();
}

void
PQ::PQContext::deletePQContext(PQ::PQContext *context)
{
	delete context;
}

void
PQ::PQContext::initialize()
{
	static_cast<standin_context *>(this)->initialized = true;
}
