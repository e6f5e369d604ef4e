// Per-process log file in %LOCALAPPDATA%\Halvorn, opened by the first u_log
// of the process; its line writer sits in the logging sink slot.
#pragma once

#include <stdarg.h>

#include "kvb_compiler.h"
#include "u_logging.h"

KVB_EXTERN_C_BEGIN

// Opens the log file once per process (later calls do nothing until
// u_file_logging_shutdown), installs u_file_logging_sink and writes the
// header. Failing to open leaves the process without a log file.
U_EXPORT void
u_file_logging_init(void);

// Writes the trailer and closes the file; the next u_log opens one again.
U_EXPORT void
u_file_logging_shutdown(void);

// Opens the file on first use, then writes text as one raw line (the text
// brings its own line end).
U_EXPORT void
u_file_logging_write_raw(const char *text);

// Opens the file on first use, then writes one message line. For sinks that
// replace u_file_logging_sink and still want the file.
void
u_file_logging_write(const char *func, enum u_logging_level level, const char *format, va_list args);

// The sink that u_file_logging_init installs; ignores file, line and data.
void
u_file_logging_sink(const char *file,
                    int line,
                    const char *func,
                    enum u_logging_level level,
                    const char *format,
                    va_list args,
                    void *data);

struct _ACL;

// Lets sandboxed (AppContainer) processes create their own log files in
// folder without giving them any access to the other files there (see
// u_file_logging_app_container_dacl). Returns false, changing nothing, when
// reading or writing the folder's security fails.
bool
u_file_logging_open_folder_to_app_containers(const char *folder);

// The folder's new access list: old_dacl with every explicit entry of the
// all-application-packages SID replaced by one entry, not inherited, that
// only lets them add files and traverse. Files the packages create get no
// rights for them from the folder; each writes through the handle it created
// its file with. A null old_dacl (no access list: everyone may do anything)
// gives false: restricting it would lock the user out. Free *out_dacl with
// LocalFree.
bool
u_file_logging_app_container_dacl(struct _ACL *old_dacl, struct _ACL **out_dacl);

KVB_EXTERN_C_END
