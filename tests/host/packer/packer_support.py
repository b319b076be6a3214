"""What the packer's tests share: files on disk, an independent reader of the attached data, readers of the
image through pefile (Debian's python3-pefile) and the small DLLs, icons and images the tests feed the packer."""
import os
import re
import struct
import subprocess
import zlib

import pefile

MINGW_GCC = "x86_64-w64-mingw32-gcc-posix"
MINGW_GXX = MINGW_GCC.replace("gcc", "g++")
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))

# Files of at most this much data are spread among the larger ones in the entry stream.
SMALL_ENTRY_BYTES = 64 << 10


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, **kwargs)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def read(path):
    with open(path, "rb") as f:
        return f.read()


def version_numbers(version):
    """The version block's two numbers of an A.B.C.D version."""
    a, b, c, d = (int(part, 10) for part in version.split("."))
    return a << 16 | b, c << 16 | d


def filled(value, tokens):
    """value with each token (a key of tokens) in its strings replaced, through lists, tuples and dicts: the
    tables name values only a run knows (the build's version, a digest) by a token."""
    if isinstance(value, str):
        for token, text in tokens.items():
            value = value.replace(token, text)
        return value
    if isinstance(value, (list, tuple)):
        return type(value)(filled(item, tokens) for item in value)
    if isinstance(value, dict):
        return {key: filled(item, tokens) for key, item in value.items()}
    return value


# --- the DLLs the tests pack --------------------------------------------------------------

HELPER_SOURCE = "__declspec(dllexport) int helper_value(void) { return 1; }\n"
NEEDS_HELPER_SOURCE = ("__declspec(dllimport) int helper_value(void);\n"
                       "__declspec(dllexport) int run_code(int c, void *v, void *p) { return helper_value(); }\n")
# kind: (file name, source, the kind it is linked against)
PROBE_DLLS = {
    "no_run_code": ("no_run_code.dll", "__declspec(dllexport) int run_something_else(void) { return 0; }\n", None),
    "helper": ("helper.dll", HELPER_SOURCE, None),
    "api_set": ("api-ms-win-core-probe-l1-1-0.dll", HELPER_SOURCE, None),
    "needs_helper": ("needs_helper.dll", NEEDS_HELPER_SOURCE, "helper"),
    "needs_api_set": ("needs_api_set.dll", NEEDS_HELPER_SOURCE, "api_set"),
}


class Dlls:
    """Real PE images from mingw-w64, each compiled once into folder (one folder per test process, so that
    processes side by side never share a file)."""

    def __init__(self, folder):
        self.folder = str(folder)
        self.built = {}

    def tiny(self, kind):
        """kind "dll" exports run_code, "exe" is a program."""
        if kind not in self.built:
            source = os.path.join(self.folder, "tiny.c")
            write(source, "__declspec(dllexport) int run_code(int c, void *v, void *p) { return 7; }\n"
                          "int main(void) { return 0; }\n")
            out = os.path.join(self.folder, "tiny." + kind)
            flags = ["-shared"] if kind == "dll" else []
            subprocess.run([MINGW_GCC, *flags, "-o", out, source], check=True)
            self.built[kind] = read(out)
        return self.built[kind]

    def probe_path(self, kind):
        return os.path.join(self.folder, "probe_dlls", kind, PROBE_DLLS[kind][0])

    def probe(self, kind):
        """A DLL as PROBE_DLLS[kind] describes it; it imports the DLL it is linked against."""
        if kind not in self.built:
            _, text, linked = PROBE_DLLS[kind]
            source = os.path.join(self.folder, kind + ".c")
            write(source, text)
            out = self.probe_path(kind)
            os.makedirs(os.path.dirname(out), exist_ok=True)
            extra = []
            if linked:
                self.probe(linked)
                extra = [self.probe_path(linked)]
            subprocess.run([MINGW_GCC, "-shared", "-o", out, source, *extra], check=True)
            self.built[kind] = read(out)
        return self.built[kind]

    def importing(self, dlls, name="main.dll"):
        """A DLL that exports run_code and imports one function from each DLL named (import libraries made
        here)."""
        key = ("importing", name, tuple(dlls))
        if key not in self.built:
            folder = os.path.join(self.folder, "importing_dlls", "%d" % len(self.built))
            os.makedirs(folder, exist_ok=True)
            libraries, lines = [], []
            for i, dll in enumerate(dlls):
                write(os.path.join(folder, "%d.def" % i), "LIBRARY %s\nEXPORTS\nimported_%d\n" % (dll, i))
                libraries.append(os.path.join(folder, "%d.a" % i))
                subprocess.run(["x86_64-w64-mingw32-dlltool", "-d", os.path.join(folder, "%d.def" % i), "-l",
                                libraries[-1]], check=True)
                lines.append("__declspec(dllimport) int imported_%d(void);\n" % i)
            calls = " + ".join("imported_%d()" % i for i in range(len(dlls))) or "0"
            source = os.path.join(folder, "main.c")
            write(source, "".join(lines) +
                  "__declspec(dllexport) int run_code(int c, void *v, void *p) { return %s; }\n" % calls)
            out = os.path.join(folder, name)
            subprocess.run([MINGW_GCC, "-shared", "-o", out, source, *libraries], check=True)
            self.built[key] = read(out)
        return self.built[key]


# In the tables a file's bytes may be one of these: the DLL is built when the row runs.
def probe(kind):
    return lambda dlls: dlls.probe(kind)


def tiny(kind):
    return lambda dlls: dlls.tiny(kind)


def importing(names):
    return lambda dlls: dlls.importing(names)


def make_app(root, files, dlls):
    """files: relative path (with /) -> bytes, text, None for the tiny DLL or one of the builders above."""
    for rel, data in files.items():
        if data is None:
            data = dlls.tiny("dll")
        elif callable(data):
            data = data(dlls)
        write(os.path.join(root, rel), data)
    return root


def patched(data, offset_of, value, size):
    """data with the little-endian field at offset_of(data) set to value."""
    changed = bytearray(data)
    at = offset_of(data)
    changed[at:at + size] = value.to_bytes(size, "little")
    return bytes(changed)


def pe_offset(data):
    return struct.unpack_from("<I", data, 0x3C)[0]


def debian_mingw_folders(dll):
    """The folders of Debian's mingw-w64 on this machine that hold the DLL, as the hint names them."""
    compiler = "/usr/lib/gcc/x86_64-w64-mingw32"
    folders = sorted(os.path.join(compiler, d) for d in os.listdir(compiler)) if os.path.isdir(compiler) else []
    return [f for f in folders + ["/usr/x86_64-w64-mingw32/lib"] if os.path.isfile(os.path.join(f, dll))]


def pseudo_text(seed, word_count, length):
    """length words of a small vocabulary in a fixed pseudo-random order: text that compresses, but slowly."""
    words = [("w%d" % i).encode() for i in range(word_count)]
    state = seed
    chunks = []
    for _ in range(length):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        chunks.append(words[state % len(words)])
    return b" ".join(chunks)


# --- an independent reader of the attached data --------------------------------------------

def split_attached_data(blob):
    """Returns the zstd frame, after checking header, pad byte and trailer."""
    assert blob[:3] == b"KAY", "header"
    trailer = struct.unpack("<Q", blob[-8:])[0]
    assert trailer == len(blob) - 8, "trailer %d for %d bytes" % (trailer, len(blob))
    assert blob[-9] == 0, "pad byte"
    return blob[3:-9]


def decode_frame(frame):
    result = subprocess.run(["zstd", "-dc"], input=frame, capture_output=True, check=True)
    return result.stdout


def parse_entry_stream(stream):
    """[(name, data)] in stream order; the stream must end right after its terminator."""
    entries = []
    pos = 0
    while True:
        end = pos
        while stream[end:end + 2] != b"\0\0":
            end += 2
        name = stream[pos:end].decode("utf-16-le")
        pos = end + 2
        if not name:
            assert pos == len(stream), "bytes after the terminator"
            return entries
        size = struct.unpack_from("<Q", stream, pos)[0]
        pos += 8
        entries.append((name, stream[pos:pos + size]))
        pos += size
        assert pos <= len(stream), "entry cut short"


def entries_of(blob):
    """[(name, data)] of attached data."""
    return parse_entry_stream(decode_frame(split_attached_data(blob)))


def entry_stream(entries):
    """The entry stream of [(name, data)], terminator included."""
    return b"".join(name.encode("utf-16-le") + b"\0\0" + struct.pack("<Q", len(body)) + body
                    for name, body in entries) + b"\0\0"


def attached_data(stream):
    """Attached data around an entry stream: header, the zstd CLI's frame, pad byte, trailer."""
    frame = run(["zstd", "-c", "-q"], input=stream).stdout
    return b"KAY" + frame + b"\0" + struct.pack("<Q", 4 + len(frame))


def folder_contents(root):
    """{backslash name: bytes} of every file below root."""
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            found[os.path.relpath(path, root).replace(os.sep, "\\")] = read(path)
    return found


def frame_header(frame):
    """(has checksum, window size or None when single segment) from the frame header."""
    descriptor = frame[4]
    single_segment = descriptor & 0x20
    window = None
    if not single_segment:
        wd = frame[5]
        exponent, mantissa = wd >> 3, wd & 7
        base = 1 << (10 + exponent)
        window = base + (base // 8) * mantissa
    return bool(descriptor & 0x04), window


# --- the image ----------------------------------------------------------------------------

def constants_layout():
    """The #defines of format/constants_section.h: the offsets the launcher and the packer share."""
    header = os.path.join(SOURCE_DIR, "format", "constants_section.h")
    values = {}
    for name, value in re.findall(r"^#define TRAVEK_(\w+) (.+)$", read(header).decode(), re.M):
        values[name] = value.strip('"') if value.startswith('"') else int(value)
    return values


LAYOUT = constants_layout()


def image(path, fast=False):
    return pefile.PE(path, fast_load=fast)


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def section(pe, name):
    found = [s for s in pe.sections if s.Name.rstrip(b"\0") == name]
    return found[0] if found else None


def section_table(data):
    """The file offset of the section table of an image's bytes."""
    return pe_offset(data) + 24 + struct.unpack_from("<H", data, pe_offset(data) + 20)[0]


def resources(pe):
    """{(type, id, language): bytes} of every resource."""
    found = {}
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in directory.entries if directory else []:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                entry = language.data.struct
                found[(kind.id, name.id, language.id)] = pe.get_data(entry.OffsetToData, entry.Size)
    return found


def version_fields(pe):
    """(fixed part as a dict, [string table names], {key: text}, [translations]) as pefile reads them."""
    fixed = pe.VS_FIXEDFILEINFO[0].dump_dict()
    fixed = {key: value["Value"] for key, value in fixed.items() if isinstance(value, dict)}
    tables, strings, translations = [], {}, []
    data = pe.__data__
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                tables.append(table.LangID.decode())
                # pefile's decoded values lose characters beyond U+FFFF: read the units at its offsets.
                for key, (_, value_at) in table.entries_offsets.items():
                    end = value_at
                    while data[end:end + 2] != b"\0\0":
                        end += 2
                    strings[key.decode()] = bytes(data[value_at:end]).decode("utf-16-le")
        elif info.Key == b"VarFileInfo":
            translations += [var.entry for var in info.Var]
    return fixed, tables, strings, translations


def launcher_constants(pe):
    """The constants section's values: the attached data's length and bytes, the strings, the entry addresses."""
    data = section(pe, LAYOUT["CONSTANTS_SECTION"].encode()).get_data()

    def text(offset, units):
        raw = data[offset:offset + 2 * units]
        return raw.decode("utf-16-le").split("\0")[0]

    size = struct.unpack_from("<Q", data, LAYOUT["ATTACHED_DATA_SIZE_OFFSET"])[0]
    at = LAYOUT["ATTACHED_DATA_OFFSET"]
    return {"size": size, "data": data[at:at + size],
            "name": text(LAYOUT["PRODUCT_NAME_OFFSET"], LAYOUT["NAME_UNITS"]),
            "company": text(LAYOUT["COMPANY_NAME_OFFSET"], LAYOUT["NAME_UNITS"]),
            "file_version": text(LAYOUT["FILE_VERSION_OFFSET"], LAYOUT["VERSION_UNITS"]),
            "product_version": text(LAYOUT["PRODUCT_VERSION_OFFSET"], LAYOUT["VERSION_UNITS"]),
            "target_directory_spec": data[LAYOUT["TARGET_DIRECTORY_SPEC_OFFSET"]:][
                :2 * LAYOUT["TARGET_DIRECTORY_SPEC_UNITS"]],
            "digest": data[LAYOUT["ATTACHED_DATA_DIGEST_OFFSET"]:][:LAYOUT["ATTACHED_DATA_DIGEST_BYTES"]],
            "gui_entry": struct.unpack_from("<I", data, LAYOUT["GUI_ENTRY_OFFSET"])[0],
            "console_entry": struct.unpack_from("<I", data, LAYOUT["CONSOLE_ENTRY_OFFSET"])[0],
            "flags": struct.unpack_from("<I", data, LAYOUT["LAUNCHER_FLAGS_OFFSET"])[0]}


def layout_problems(pe, file_length):
    """What is wrong with the section table and the header fields that follow from it."""
    problems = []
    header = pe.OPTIONAL_HEADER
    sections = pe.sections
    names = [s.Name.rstrip(b"\0") for s in sections]
    if names[-3:] != [LAYOUT["CONSTANTS_SECTION"].encode(), b".rsrc", b".reloc"]:
        problems.append("last sections %r" % names[-3:])
    if sections[0].PointerToRawData != header.SizeOfHeaders:
        problems.append("the first section does not start at SizeOfHeaders")
    for before, after in zip(sections, sections[1:]):
        if align(before.VirtualAddress + before.Misc_VirtualSize, header.SectionAlignment) != after.VirtualAddress:
            problems.append("%r and %r are not adjacent in memory" % (before.Name, after.Name))
        if before.PointerToRawData + before.SizeOfRawData != after.PointerToRawData:
            problems.append("%r and %r are not adjacent in the file" % (before.Name, after.Name))
    for s in sections:
        if s.VirtualAddress % header.SectionAlignment or s.PointerToRawData % header.FileAlignment or \
                s.SizeOfRawData % header.FileAlignment:
            problems.append("%r is not aligned" % s.Name)
    # The sections the packer writes hold all their bytes in the file (only .data has zero-filled memory).
    for s in sections[-3:]:
        if s.SizeOfRawData < s.Misc_VirtualSize:
            problems.append("%r holds less than its size" % s.Name)
    last = sections[-1]
    if last.PointerToRawData + last.SizeOfRawData != file_length:
        problems.append("the file does not end with the last section")
    if header.SizeOfImage != align(last.VirtualAddress + last.Misc_VirtualSize, header.SectionAlignment):
        problems.append("SizeOfImage %#x" % header.SizeOfImage)
    initialized = sum(s.SizeOfRawData for s in sections if s.Characteristics & 0x40)
    if header.SizeOfInitializedData != initialized:
        problems.append("SizeOfInitializedData %#x, not %#x" % (header.SizeOfInitializedData, initialized))
    directories = header.DATA_DIRECTORY
    rsrc, reloc = section(pe, b".rsrc"), section(pe, b".reloc")
    if (directories[2].VirtualAddress, directories[2].Size) != (rsrc.VirtualAddress, rsrc.Misc_VirtualSize):
        problems.append("the resource directory is not the .rsrc section")
    if not reloc.VirtualAddress <= directories[5].VirtualAddress < reloc.VirtualAddress + reloc.Misc_VirtualSize:
        problems.append("the base relocations are not in .reloc")
    if directories[4].VirtualAddress or directories[4].Size:
        problems.append("a certificate directory")
    return problems


def relocated_pointers(pe):
    """{rva of the pointer: the rva it points to} for every 64-bit base relocation."""
    pointers = {}
    base = pe.OPTIONAL_HEADER.ImageBase
    for block in pe.DIRECTORY_ENTRY_BASERELOC:
        for entry in block.entries:
            if entry.type == 10:  # IMAGE_REL_BASED_DIR64
                pointers[entry.rva] = pe.get_qword_at_rva(entry.rva) - base
            elif entry.type != 0:  # padding
                pointers[entry.rva] = None
    return pointers


def image_dimensions(data):
    """(width, height) of an icon image: a PNG's IHDR or a bitmap's header (its height counts the mask)."""
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        return struct.unpack_from(">II", data, 16)
    width, height = struct.unpack_from("<ii", data, 4)
    return width, height // 2


def icon_group_entries(pe):
    """[(width, height, bit count, id)] of icon group 1, and {id: image bytes} of the icons."""
    found = resources(pe)
    group = found[(14, 1, 0)]
    reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    assert (reserved, kind) == (0, 1)
    entries = []
    for i in range(count):
        width, height, _, _, _, bits, _, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        entries.append((width or 256, height or 256, bits, icon_id))
    return entries, {key[1]: data for key, data in found.items() if key[0] == 3}


def small_ico():
    """A one-image 16x16 icon."""
    pixels = b"\x20\x40\xc0\xff" * 256
    mask = b"\0" * 64
    dib = struct.pack("<IiiHHIIiiII", 40, 16, 32, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0) + pixels + mask
    return struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(dib), 22) + dib


def png_image(size):
    """A plain square RGBA PNG."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    rows = b"".join(b"\0" + b"\x10\x80\xf0\xff" * size for _ in range(size))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def ico_file(images):
    """An .ico of (width, image bytes) in this order."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for width, data in images:
        out += struct.pack("<BBBBHHII", width % 256, width % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)
