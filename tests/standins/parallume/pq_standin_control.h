// Test helpers around the Parallume stand-ins: the service stand-in as a
// child process driven through its standard input, and the stand-in's
// registration in the test prefix. Every wait has a time-out.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace hvn_test {

// The folder of the stand-in modules (no trailing separator): beside the
// test program, or beside its folder when it has one of its own.
std::string
pq_standin_folder();

// Runs "hvn_pq_standin serve <args>"; ok() once its block exists.
class pq_standin_service
{
public:
	explicit pq_standin_service(const std::vector<std::string> &args = {});
	~pq_standin_service();
	pq_standin_service(const pq_standin_service &) = delete;
	pq_standin_service &operator=(const pq_standin_service &) = delete;

	bool ok() const { return ok_; }
	// Sends one command line and waits (5 s at most) for its "ok".
	bool command(const std::string &line);
	// Ends the service now (quit, then at most 5 s, then terminate).
	void stop();

private:
	bool wait_line(const std::string &want, DWORD timeout_ms);

	PROCESS_INFORMATION process_ = {};
	HANDLE in_write_ = nullptr;
	HANDLE out_read_ = nullptr;
	std::string buffer_;
	bool ok_ = false;
};

// "install <stand-in folder>" / "remove" in the test prefix; true on success.
bool
pq_standin_install();
bool
pq_standin_remove();

// Removes the registration when it goes.
class pq_standin_installation
{
public:
	pq_standin_installation() : ok_(pq_standin_install()) {}
	~pq_standin_installation() { pq_standin_remove(); }
	bool ok() const { return ok_; }

private:
	bool ok_;
};

// "hvn_pq_standin service" registered with the prefix's service manager as
// "PQ Service" and started; removed (stopped first) when it goes. restart()
// stops it and starts a new service process. Waits for each state change
// at most 10 s.
class pq_standin_registered_service
{
public:
	pq_standin_registered_service();
	~pq_standin_registered_service();
	pq_standin_registered_service(const pq_standin_registered_service &) = delete;
	pq_standin_registered_service &operator=(const pq_standin_registered_service &) = delete;

	// Registered and running; error() says why not.
	bool ok() const { return ok_; }
	const std::string &error() const { return error_; }
	// The running service's process id (0 when not running).
	DWORD process_id() const;
	bool restart();

private:
	bool start();
	bool stop();
	bool wait_state(DWORD state, DWORD timeout_ms) const;

	SC_HANDLE manager_ = nullptr;
	SC_HANDLE service_ = nullptr;
	bool ok_ = false;
	std::string error_;
};

} // namespace hvn_test
