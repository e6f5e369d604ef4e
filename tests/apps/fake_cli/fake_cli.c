// hvn_fake_cli: plays halvorn-cli for the settings panel's tests. Copied
// into a test folder as halvorn-cli.exe beside the panel, it
//   1. appends its arguments, as it received them, to calls.log beside
//      itself (one line per run, the arguments separated by tabs);
//   2. prints responses\<key>.out beside itself byte for byte, where key is
//      the arguments joined by '_' (bytes other than letters, digits, '-',
//      '_' and '.' as '+'); nothing when there is no such file;
//   3. when responses\<key>.hang exists, sleeps 60 s before it ends (a tool
//      that does not answer);
//   4. appends "<key> <bytes printed>" to done.log, then exits 0.
#include <windows.h>

#include <fcntl.h>
#include <stdbool.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char folder[MAX_PATH * 3];

static void
append(const char *file, const char *text)
{
	char path[sizeof(folder) + 64];
	snprintf(path, sizeof(path), "%s%s", folder, file);
	FILE *f = fopen(path, "ab");
	if (f != NULL) {
		fputs(text, f);
		fclose(f);
	}
}

int
wmain(int argc, wchar_t **argv)
{
	wchar_t wpath[MAX_PATH];
	DWORD n = GetModuleFileNameW(NULL, wpath, MAX_PATH);
	if (n == 0 || n >= MAX_PATH ||
	    WideCharToMultiByte(CP_UTF8, 0, wpath, -1, folder, (int)sizeof(folder), NULL, NULL) <= 0) {
		return 3;
	}
	char *slash = strrchr(folder, '\\');
	if (slash == NULL) {
		return 3;
	}
	slash[1] = '\0';

	static char line[8192], key[8192];
	size_t line_len = 0, key_len = 0;
	for (int i = 1; i < argc; i++) {
		char arg[2048];
		if (WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg, (int)sizeof(arg), NULL, NULL) <= 0) {
			snprintf(arg, sizeof(arg), "<unconvertible>");
		}
		line_len += (size_t)snprintf(line + line_len, sizeof(line) - line_len, "%s%s", i > 1 ? "\t" : "", arg);
		for (const char *p = arg; *p != '\0' && key_len + 2 < sizeof(key); p++) {
			char c = *p;
			bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
			             c == '_' || c == '.';
			key[key_len++] = plain ? c : '+';
		}
		if (i + 1 < argc && key_len + 2 < sizeof(key)) {
			key[key_len++] = '_';
		}
		if (line_len >= sizeof(line)) {
			line_len = sizeof(line) - 1;
		}
	}
	key[key_len] = '\0';
	line[line_len] = '\0';
	char logged[sizeof(line) + 2];
	snprintf(logged, sizeof(logged), "%s\n", line);
	append("calls.log", logged);

	char path[sizeof(folder) + sizeof(key) + 32];
	snprintf(path, sizeof(path), "%sresponses\\%s.out", folder, key);
	size_t printed = 0;
	FILE *f = fopen(path, "rb");
	if (f != NULL) {
		_setmode(_fileno(stdout), _O_BINARY);
		char chunk[4096];
		size_t got;
		while ((got = fread(chunk, 1, sizeof(chunk), f)) > 0) {
			printed += fwrite(chunk, 1, got, stdout);
		}
		fclose(f);
		fflush(stdout);
	}
	snprintf(path, sizeof(path), "%sresponses\\%s.hang", folder, key);
	if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES) {
		Sleep(60000);
	}
	char done[sizeof(key) + 32];
	snprintf(done, sizeof(done), "%s %zu\n", key, printed);
	append("done.log", done);
	return 0;
}
