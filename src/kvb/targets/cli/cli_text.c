// Argument flags, bounded copies, UTF-8 conversion and the one JSON string
// escaper of the hand-written documents.
#include "cli.h"

#include <windows.h>

#include <stdlib.h>
#include <string.h>

// Matching starts at argv[2], so argv[0] and argv[1] never count as flags, and only exact,
// case-sensitive equality matches.
bool
cli_has_flag(int argc, char **argv, const char *flag)
{
	for (int i = 2; i < argc; i++) {
		if (argv[i] != NULL && strcmp(argv[i], flag) == 0) {
			return true;
		}
	}
	return false;
}

void
cli_copy(char *dst, size_t size, const char *src)
{
	if (dst == NULL || size == 0) {
		return;
	}
	// A null src gives an empty string, and a longer one is cut: size 4 with "abcdef" stores "abc"
	// and its terminator.
	size_t n = src != NULL ? strlen(src) : 0;
	if (n >= size) {
		n = size - 1;
	}
	if (n > 0) {
		memcpy(dst, src, n);
	}
	dst[n] = '\0';
}

const char *
cli_or_q(const char *src)
{
	return src != NULL && src[0] != '\0' ? src : "?";
}

bool
cli_utf8_from_wide(const wchar_t *in, char *out, size_t size)
{
	if (out == NULL || size == 0) {
		return false;
	}
	out[0] = '\0';
	if (in == NULL) {
		return false;
	}
	int n = WideCharToMultiByte(CP_UTF8, 0, in, -1, out, (int)size, NULL, NULL);
	if (n <= 0) {
		// Too long for out: cut at a character boundary.
		int need = WideCharToMultiByte(CP_UTF8, 0, in, -1, NULL, 0, NULL, NULL);
		if (need <= 0) {
			return false;
		}
		char *all = (char *)malloc((size_t)need);
		if (all == NULL) {
			return false;
		}
		WideCharToMultiByte(CP_UTF8, 0, in, -1, all, need, NULL, NULL);
		// Backing off from size - 1 over continuation bytes (10xxxxxx) keeps a character whole.
		// With size 3 and the bytes 61 C3 A9, cut goes from 2 to 1 and out is "a". A cut result
		// still returns true.
		size_t cut = size - 1;
		while (cut > 0 && ((unsigned char)all[cut] & 0xC0) == 0x80) {
			cut--;
		}
		memcpy(out, all, cut);
		out[cut] = '\0';
		free(all);
	}
	return true;
}

bool
cli_wide_from_utf8(const char *in, wchar_t *out, size_t count)
{
	if (out == NULL || count == 0) {
		return false;
	}
	out[0] = L'\0';
	if (in == NULL) {
		return false;
	}
	return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in, -1, out, (int)count) > 0;
}

void
cli_json_write_escaped(FILE *f, const char *value)
{
	for (const unsigned char *p = (const unsigned char *)(value != NULL ? value : ""); *p != '\0'; p++) {
		if (*p == '"' || *p == '\\') {
			fputc('\\', f);
			fputc(*p, f);
		} else if (*p < 0x20) {
			fprintf(f, "\\u%04x", *p);
		} else {
			fputc(*p, f);
		}
	}
}

#include "cli_levers.h"

#include <cjson/cJSON.h>

void
cli_print_document(cJSON *doc)
{
	// The function owns doc and deletes it whether or not printing succeeded.
	char *text = doc != NULL ? cJSON_Print(doc) : NULL;
	if (text != NULL) {
		fputs(text, stdout);
		fputs("\n", stdout);
		cJSON_free(text);
	}
	cJSON_Delete(doc);
}
