/*
 * Builds a minimal 64-bit PE image in memory and writes it to disk. A DOS header points at NT
 * headers at 0x80, followed by one section header. One 0x4000-byte section at file offset 0x400
 * and RVA 0x1000 holds the import, delay-import and exception tables, the unwind bytes and a name
 * pool. Each table is filled from its list in the spec, and its data-directory entry is set only
 * when that list is not empty. Offsets inside the section are fixed, so each table only has room
 * up to the start of the next one.
 */
#include "pe_files.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

// Every image is 0x400 + 0x4000 = 0x4400 bytes, whatever the spec holds.
constexpr uint32_t kSectionRva = 0x1000;
constexpr uint32_t kSectionFile = 0x400;
constexpr uint32_t kSectionSize = 0x4000;
// Layout inside the section (offsets from its start).
constexpr uint32_t kImports = 0x0000;
constexpr uint32_t kDelay = 0x1000;
constexpr uint32_t kExceptions = 0x2000;
constexpr uint32_t kUnwind = 0x2800;
constexpr uint32_t kNames = 0x3000;

template <typename T>
void
put(std::vector<uint8_t> &buf, size_t at, const T &v)
{
	std::memcpy(buf.data() + at, &v, sizeof(v));
}

} // namespace

bool
write_pe_file(const std::string &path, const pe_spec &spec)
{
	std::vector<uint8_t> f(kSectionFile + kSectionSize, 0);
	f[0] = 'M';
	f[1] = 'Z';
	// The DWORD at byte 60 of the DOS header (e_lfanew) points at the NT headers written at 0x80
	// below.
	put<uint32_t>(f, 60, 0x80);

	IMAGE_NT_HEADERS64 nt = {};
	nt.Signature = IMAGE_NT_SIGNATURE;
	nt.FileHeader.Machine = spec.machine;
	nt.FileHeader.NumberOfSections = 1;
	nt.FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
	nt.FileHeader.Characteristics = IMAGE_FILE_DLL | IMAGE_FILE_EXECUTABLE_IMAGE;
	nt.OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
	nt.OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
	nt.OptionalHeader.SectionAlignment = 0x1000;
	nt.OptionalHeader.FileAlignment = 0x200;
	// No image size: the system refuses to map the file, which the sanitiser
	// then reports as a failed pre-load. Only its reader is under test.
	nt.OptionalHeader.SizeOfImage = 0;
	nt.OptionalHeader.SizeOfHeaders = kSectionFile;

	uint32_t name_at = kNames;
	// Copies a name with its terminating null into the pool and returns its RVA. For example,
	// "dep.dll" first lands at 0x1000 + 0x3000 = 0x4000, and name_at then moves on by 8.
	auto add_name = [&](const std::string &name) {
		uint32_t rva = kSectionRva + name_at;
		std::memcpy(f.data() + kSectionFile + name_at, name.c_str(), name.size() + 1);
		name_at += (uint32_t)name.size() + 1;
		return rva;
	};
	if (!spec.imports.empty()) {
		for (size_t i = 0; i < spec.imports.size(); i++) {
			// Each import descriptor is 20 bytes, with its Name RVA at offset 12. The directory
			// size counts one extra descriptor, the all-zero terminator left by the zeroed buffer.
			put<uint32_t>(f, kSectionFile + kImports + 20 * i + 12, add_name(spec.imports[i]));
		}
		nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT] = {kSectionRva + kImports,
		                                                                 (DWORD)(20 * (spec.imports.size() + 1))};
	}
	if (!spec.delay_imports.empty()) {
		for (size_t i = 0; i < spec.delay_imports.size(); i++) {
			// Each delay-import descriptor is 32 bytes, with its DLL-name RVA at offset 4. As
			// above, one extra zero descriptor ends the table.
			put<uint32_t>(f, kSectionFile + kDelay + 32 * i + 4, add_name(spec.delay_imports[i]));
		}
		nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT] = {
		    kSectionRva + kDelay, (DWORD)(32 * (spec.delay_imports.size() + 1))};
	}
	if (!spec.unwind_heads.empty()) {
		for (size_t i = 0; i < spec.unwind_heads.size(); i++) {
			// Each exception entry is 12 bytes: begin, end and unwind RVA. Entry i covers
			// 0x100+16i to 0x108+16i and points at its own 8-byte unwind slot. For example, i = 1
			// gives 0x110..0x118 with unwind data at 0x1000+0x2800+8 = 0x3808.
			uint32_t unwind_rva = kSectionRva + kUnwind + 8 * (uint32_t)i;
			put<uint32_t>(f, kSectionFile + kExceptions + 12 * i + 0, 0x100 + 16 * (uint32_t)i);
			put<uint32_t>(f, kSectionFile + kExceptions + 12 * i + 4, 0x108 + 16 * (uint32_t)i);
			put<uint32_t>(f, kSectionFile + kExceptions + 12 * i + 8, unwind_rva);
			f[kSectionFile + kUnwind + 8 * i] = spec.unwind_heads[i];
		}
		// Unlike the import tables, the exception directory has no terminator; its size is exactly
		// 12 bytes per entry.
		nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION] = {
		    kSectionRva + kExceptions, (DWORD)(12 * spec.unwind_heads.size())};
	}
	// Written only after every data-directory entry is set, since put copies the struct as it
	// stands.
	put(f, 0x80, nt);

	IMAGE_SECTION_HEADER s = {};
	std::memcpy(s.Name, ".data", 5);
	s.VirtualAddress = kSectionRva;
	s.Misc.VirtualSize = kSectionSize;
	s.SizeOfRawData = kSectionSize;
	s.PointerToRawData = kSectionFile;
	// The section header follows the NT headers directly and stays inside the 0x400-byte header
	// area declared by SizeOfHeaders.
	put(f, 0x80 + sizeof(IMAGE_NT_HEADERS64), s);

	FILE *out = std::fopen(path.c_str(), "wb");
	if (out == nullptr) {
		return false;
	}
	// The file is closed whether or not the write was complete; the result is false if the write
	// was short or the close failed.
	bool ok = std::fwrite(f.data(), 1, f.size(), out) == f.size();
	return std::fclose(out) == 0 && ok;
}
