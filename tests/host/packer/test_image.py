"""The launcher image build writes, as pefile reads it: header, sections, relocations, constants, resources."""
import hashlib
import json
import os

import pytest

from packer_support import (LAYOUT, SOURCE_DIR, filled, icon_group_entries, ico_file, image, image_dimensions,
                            launcher_constants, layout_problems, png_image, read, relocated_pointers, resources,
                            run, section, small_ico, version_fields, version_numbers, write)

VERSION = "<product version>"  # the build's version, which the packer writes when no option names one


@pytest.fixture(scope="module")
def launcher(tmp_path_factory, make_app, pack_tool):
    """{root, data (attached data of a tiny folder), packed, built (the results), exe (built around data)}."""
    root = str(tmp_path_factory.mktemp("image"))
    app = make_app(root + "/app", {"main.dll": None})
    data = os.path.join(root, "tiny.kay")
    packed = pack_tool("pack", app, "--main", "main.dll", "-o", data, "--quiet")
    exe = os.path.join(root, "launcher.exe")
    built = pack_tool("build", "--attached-data", data, "-o", exe, "--quiet")
    for name, content in (("small.ico", small_ico()), ("mixed.ico", ico_file([(48, png_image(48)),
                                                                              (16, small_ico()[22:])]))):
        write(os.path.join(root, name), content)
    return {"root": root, "data": data, "packed": packed, "built": built, "exe": exe}


@pytest.fixture(scope="module")
def pe(launcher):
    return image(launcher["exe"])


def test_build_around_attached_data(launcher):
    assert launcher["packed"].returncode == 0, "pack"
    assert launcher["built"].returncode == 0, "build around attached data: %s" % launcher["built"].stderr.decode()


# Rule: the image header holds exactly these values and imports only these DLLs.
HEADER_FIELDS = [("FILE_HEADER", "Machine", 0x8664), ("FILE_HEADER", "Characteristics", 0x22),
                 ("FILE_HEADER", "TimeDateStamp", 0), ("OPTIONAL_HEADER", "Magic", 0x20B),
                 ("OPTIONAL_HEADER", "Subsystem", 2), ("OPTIONAL_HEADER", "MajorSubsystemVersion", 6),
                 ("OPTIONAL_HEADER", "MinorSubsystemVersion", 0),
                 ("OPTIONAL_HEADER", "DllCharacteristics", 0x8160),
                 ("OPTIONAL_HEADER", "SizeOfStackReserve", 0x1000000),
                 ("OPTIONAL_HEADER", "SizeOfStackCommit", 0x1000),
                 ("OPTIONAL_HEADER", "SizeOfHeapReserve", 0x100000),
                 ("OPTIONAL_HEADER", "SizeOfHeapCommit", 0x1000)]


@pytest.mark.parametrize("header, key, wanted", HEADER_FIELDS, ids=[row[1] for row in HEADER_FIELDS])
def test_header_field(header, key, wanted, pe):
    value = getattr(getattr(pe, header), key)
    assert value == wanted, "%s is %#x, not %#x" % (key, value, wanted)


def test_imports(pe):
    # shell32 is loaded at run time, by the parent alone, so it is no load-time import.
    imports = sorted(entry.dll.decode() for entry in pe.DIRECTORY_ENTRY_IMPORT)
    assert imports == ["KERNEL32.dll", "msvcrt.dll"], "imports: %r" % imports


# Rule: the sections follow each other, the header fields match them, and the checksum is the PE checksum
# (pefile's own, on an image it has not parsed further: it rewrites what it parses before summing).
def test_layout_and_checksum(launcher, pe):
    exe = launcher["exe"]
    problems = layout_problems(pe, len(read(exe)))
    assert not problems, "layout: " + "; ".join(problems)
    header = pe.OPTIONAL_HEADER
    assert header.CheckSum != 0 and header.CheckSum == image(exe, fast=True).generate_checksum(), \
        "checksum %#x" % header.CheckSum


# Rule: the relocations stay those of the linked code: every one lies in, and points into, the sections
# before the constants, except the launcher's pointers to its constants, which point at their places.
def test_relocations(pe):
    constants = section(pe, LAYOUT["CONSTANTS_SECTION"].encode())
    pointers = relocated_pointers(pe)
    code_end = constants.VirtualAddress
    assert all(rva < code_end for rva in pointers), "a relocation lies outside the linked sections"
    targets = {target - constants.VirtualAddress for target in pointers.values()
               if target is not None and target >= code_end}
    wanted = {LAYOUT[key + "_OFFSET"] for key in ("ATTACHED_DATA", "ATTACHED_DATA_SIZE", "PRODUCT_NAME",
                                                   "COMPANY_NAME", "FILE_VERSION", "PRODUCT_VERSION",
                                                   "TARGET_DIRECTORY_SPEC", "LAUNCHER_FLAGS", "ATTACHED_DATA_DIGEST")}
    assert targets == wanted, "pointers into the constants section at %r, not %r" % (sorted(targets), sorted(wanted))
    assert all(target is not None and target < pe.OPTIONAL_HEADER.SizeOfImage for target in pointers.values()), \
        "a relocated pointer leaves the image"


# Rule: the constants give the attached data's length and the product strings; the data is the file's.
def test_constants(launcher, pe, product_version):
    attached = read(launcher["data"])
    constants = launcher_constants(pe)
    strings_of = {key: constants[key] for key in ("size", "name", "company", "file_version", "product_version")}
    assert strings_of == {"size": len(attached), "name": "Travek", "company": "Travek",
                          "file_version": product_version, "product_version": product_version}, \
        "constants %r" % strings_of
    assert constants["data"] == attached, "the attached data in the image differs from the file"


# Rule: by default a GUI program, entered through the run-time library's GUI start-up routine; the console
# routine the constants name lies in the code too.
def test_entry_points(pe):
    constants = launcher_constants(pe)
    text_section = section(pe, b".text")
    start = text_section.VirtualAddress
    assert pe.OPTIONAL_HEADER.AddressOfEntryPoint == constants["gui_entry"] and \
        start <= constants["console_entry"] < start + text_section.Misc_VirtualSize and \
        constants["console_entry"] != constants["gui_entry"], "entry %#x, constants %r" % (
            pe.OPTIONAL_HEADER.AddressOfEntryPoint, (constants["gui_entry"], constants["console_entry"]))


# Rule: the manifest, id 1, language neutral, is the toolkit's file as it is.
def test_resources_and_manifest(pe):
    found = resources(pe)
    assert sorted(found) == [(3, i, 0) for i in range(1, 11)] + [(14, 1, 0), (16, 1, 0), (24, 1, 0)], \
        "resources %r" % sorted(found)
    assert found.get((24, 1, 0), b"") == read(os.path.join(SOURCE_DIR, "resources", "travek.manifest")), \
        "manifest bytes"


MANIFEST_NEEDLES = [
    'type="win32"', 'version="1.0.0.0"', "{e2011457-1546-43c5-a5fe-008deee3d3f0}",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
    'xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>',
    'name="Microsoft.Windows.Common-Controls" version="6.0.0.0" processorArchitecture="*" '
    'publicKeyToken="6595b64144ccf1df" language="*"',
    'level="asInvoker" uiAccess="false"',
]


@pytest.mark.parametrize("needle", MANIFEST_NEEDLES)
def test_manifest_holds(needle, pe):
    assert needle in resources(pe).get((24, 1, 0), b"").decode(), "manifest lacks %s" % needle


# Rule: the version block, id 1: every field of the fixed part, the seven keys of table 000004b0, the
# translation.
def test_version_block(pe, product_version):
    fixed, tables, strings, translations = version_fields(pe)
    default_ms, default_ls = version_numbers(product_version)
    wanted_fixed = {"Signature": 0xFEEF04BD, "StrucVersion": 0x10000, "FileVersionMS": default_ms,
                    "FileVersionLS": default_ls, "ProductVersionMS": default_ms, "ProductVersionLS": default_ls,
                    "FileFlagsMask": 0x3F,
                    "FileFlags": 0, "FileOS": 0x4, "FileType": 0x1, "FileSubtype": 0, "FileDateMS": 0,
                    "FileDateLS": 0}
    assert fixed == wanted_fixed, "fixed part %r" % fixed
    assert tables == ["000004b0"], "string tables %r" % tables
    assert strings == {"CompanyName": "Travek", "ProductName": "Travek",
                       "FileDescription": "Travek - Single-file application launcher",
                       "ProductVersion": product_version, "FileVersion": product_version,
                       "OriginalFilename": "launcher.exe", "InternalName": "Travek"}, "strings %r" % strings
    assert translations == [{b"Translation": "0x0000 0x04b0"}], "translation %r" % translations


# Rule: the icon group, id 1: ten 32-bit images 256..16 with ids 1..10, the largest a PNG, each image
# as large as its entry says.
def test_icon_group(pe):
    entries, icons = icon_group_entries(pe)
    assert [e[0] for e in entries] == [256, 128, 96, 64, 48, 40, 32, 24, 20, 16], "sizes %r" % entries
    assert all(e[2] == 32 for e in entries) and [e[3] for e in entries] == list(range(1, 11)), "depths/ids"
    assert icons.get(1, b"").startswith(b"\x89PNG\r\n\x1a\n"), "the 256-pixel image is not PNG"
    assert all(icons.get(i, b"").startswith(b"(\0\0\0") for i in range(2, 11)), "a small image is not a bitmap"
    assert all(image_dimensions(icons.get(e[3], b"(" + b"\0" * 15)) == e[:2] for e in entries), \
        "an image's size differs from its group entry"


DEFAULTS = {"name": "Travek", "company": None, "description": "Single-file application launcher",
            "copyright": None, "file_version": VERSION, "product_version": VERSION,
            "icons": [256, 128, 96, 64, 48, 40, 32, 24, 20, 16], "subsystem": 2, "flags": 0}
# Rule: the options reach the version block, the constants and the header, any text taken as it is:
# numbers are decimal, no field's text is read as another's placeholder, and a later version option wins.
# (options, {field: value} differing from the defaults; <root> is the folder of the icons)
OPTION_ROWS = [
    (["--name", 'Zoë "Q" \\ 😀', "--description", "Does ∑ things", "--version", "1.2.65535.0", "--icon",
      "<root>/small.ico"],
     {"name": 'Zoë "Q" \\ 😀', "description": "Does ∑ things", "file_version": "1.2.65535.0",
      "product_version": "1.2.65535.0", "icons": [16]}),
    (["--version", "1.010.0.0"], {"file_version": "1.010.0.0", "product_version": "1.010.0.0"}),
    (["--name", "A @DESCRIPTION@ @VERSION@ @NAME@", "--description", "@NAME@ d", "--company", "@NAME@ Co",
      "--version", "0.0.0.7", "--icon", "<root>/mixed.ico"],
     {"name": "A @DESCRIPTION@ @VERSION@ @NAME@", "description": "@NAME@ d", "company": "@NAME@ Co",
      "file_version": "0.0.0.7", "product_version": "0.0.0.7", "icons": [48, 16]}),
    (["--name", "Tool", "--company", "ACME Ltd.", "--copyright", "© 2026 ACME", "--file-version", "2.0.0.1",
      "--product-version", "2.1.0.0"],
     {"name": "Tool", "company": "ACME Ltd.", "copyright": "© 2026 ACME", "file_version": "2.0.0.1",
      "product_version": "2.1.0.0"}),
    (["--version", "1.0.0.0", "--file-version", "1.0.0.5"], {"file_version": "1.0.0.5", "product_version": "1.0.0.0"}),
    (["--console"], {"subsystem": 3}),
    (["--no-progress-window"], {"flags": LAYOUT["FLAG_NO_PROGRESS_WINDOW"]}),
    (["--keep-old-versions"], {"flags": LAYOUT["FLAG_KEEP_OLD_VERSIONS"]}),
]


@pytest.mark.parametrize("options, changes", OPTION_ROWS, ids=[" ".join(row[0]) for row in OPTION_ROWS])
def test_options_reach_the_image(options, changes, launcher, scratch, product_version, pack_tool):
    row = filled({**DEFAULTS, **changes}, {VERSION: product_version})
    options = filled(options, {"<root>": launcher["root"]})
    company = row["company"] or row["name"]
    named = os.path.join(scratch, "named.exe")
    result = pack_tool("build", "--attached-data", launcher["data"], "-o", named, "--quiet", *options)
    assert result.returncode == 0, "build with %r: %s" % (options, result.stderr.decode())
    pe = image(named)
    fixed, _, strings, _ = version_fields(pe)
    assert (fixed["FileVersionMS"], fixed["FileVersionLS"]) == version_numbers(row["file_version"]) and \
        (fixed["ProductVersionMS"], fixed["ProductVersionLS"]) == version_numbers(row["product_version"]), \
        "%r: fixed version %r" % (options, fixed)
    wanted_strings = {"CompanyName": company, "ProductName": row["name"], "InternalName": row["name"],
                      "FileDescription": row["name"] + " - " + row["description"],
                      "OriginalFilename": "named.exe", "FileVersion": row["file_version"],
                      "ProductVersion": row["product_version"]}
    if row["copyright"]:
        wanted_strings["LegalCopyright"] = row["copyright"]
    assert strings == wanted_strings, "%r: strings %r" % (options, strings)
    constants = launcher_constants(pe)
    wanted = {"name": row["name"], "company": company, "file_version": row["file_version"],
              "product_version": row["product_version"], "flags": row["flags"]}
    assert {key: constants[key] for key in wanted} == wanted, "%r: constants %r" % (options, constants)
    entry = constants["console_entry" if row["subsystem"] == 3 else "gui_entry"]
    assert (pe.OPTIONAL_HEADER.Subsystem, pe.OPTIONAL_HEADER.AddressOfEntryPoint) == (row["subsystem"], entry), \
        "%r: subsystem %d, entry %#x" % (options, pe.OPTIONAL_HEADER.Subsystem, pe.OPTIONAL_HEADER.AddressOfEntryPoint)
    entries, icons = icon_group_entries(pe)
    assert [e[0] for e in entries] == row["icons"] and all(image_dimensions(icons[e[3]]) == e[:2] for e in entries), \
        "%r: icons %r" % (options, entries)
    assert not layout_problems(pe, len(read(named))) and \
        pe.OPTIONAL_HEADER.CheckSum == image(named, fast=True).generate_checksum(), "%r: layout or checksum" % options


# Rule: a build without --name says once, on standard error, which name and version it used.
# (options, the line on standard error)
NOTICE_ROWS = [
    ([], 'travek-pack: no --name given: the launcher is named "Travek", version %s\n' % VERSION),
    (["--file-version", "1.2.3.4"], 'travek-pack: no --name given: the launcher is named "Travek", version 1.2.3.4\n'),
    (["--name", "Travek"], ""),
    (["--quiet"], ""),
]


@pytest.mark.parametrize("options, line", NOTICE_ROWS, ids=[" ".join(row[0]) or "no options" for row in NOTICE_ROWS])
def test_name_notice(options, line, launcher, scratch, product_version, pack_tool):
    result = pack_tool("build", "--attached-data", launcher["data"], "-o", os.path.join(scratch, "notice.exe"),
                       *options)
    assert result.returncode == 0 and result.stderr == line.replace(VERSION, product_version).encode(), \
        "%r: %r" % (options, result.stderr)


# Rule: the directory spec (default, --target-dir, --cache) and the SHA-256 of the attached data
# are compiled in, the spec as NUL-terminated UTF-16.
SPEC_ROWS = [([], "{TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM}"),
             (["--target-dir", "{HOME}\\Zoë {product}"], "{HOME}\\Zoë {product}"),
             (["--cache"], "{CACHE_DIR}\\{COMPANY}\\{PRODUCT}\\{VERSION}")]


@pytest.mark.parametrize("options, spec", SPEC_ROWS, ids=[" ".join(row[0]) or "default" for row in SPEC_ROWS])
def test_directory_spec_and_digest(options, spec, launcher, scratch, pack_tool):
    spec_exe = os.path.join(scratch, "spec.exe")
    result = pack_tool("build", "--attached-data", launcher["data"], "-o", spec_exe, "--quiet", *options)
    assert result.returncode == 0, "build %r: %s" % (options, result.stderr.decode())
    spec_constants = launcher_constants(image(spec_exe))
    # NUL-terminated UTF-16 inside its place
    assert spec_constants["target_directory_spec"].startswith((spec + "\0").encode("utf-16-le")), \
        "spec %r, not %r" % (spec_constants["target_directory_spec"][:2 * len(spec) + 2], spec)
    assert spec_constants["digest"] == hashlib.sha256(read(launcher["data"])).digest(), \
        "the digest of the attached data differs (%r)" % options


# Rule: --admin asks for elevation in the manifest (requireAdministrator in place of asInvoker, nothing else
# changed); a build without it runs as invoker; pack takes no --admin.
def test_admin_manifest(scratch, make_app, pack_tool):
    app = make_app(scratch + "/app", {"main.dll": None})
    manifests = {}
    for options in ([], ["--admin"]):
        out = os.path.join(scratch, "app%d.exe" % len(options))
        result = pack_tool("build", app, "--main", "main.dll", "-o", out, "--name", "A", "--level", "1", "--quiet",
                           *options)
        assert result.returncode == 0, "build %r: %r" % (options, result.stderr)
        manifests[tuple(options)] = resources(image(out)).get((24, 1, 0), b"").decode()
    toolkit = read(os.path.join(SOURCE_DIR, "resources", "travek.manifest")).decode()
    assert manifests[()] == toolkit and manifests[("--admin",)] == toolkit.replace(
        'level="asInvoker"', 'level="requireAdministrator"') and "asInvoker" not in manifests[("--admin",)], \
        "--admin manifest: %r" % manifests[("--admin",)]
    refused = pack_tool("pack", app, "--main", "main.dll", "-o", os.path.join(scratch, "x.kay"), "--admin")
    assert refused.returncode == 2 and b"--admin belongs to build" in refused.stderr, "pack --admin: %r" % (
        refused.stderr)


# Rule: verify says whether a launcher is signed (a security directory in its headers), and a signed one stays
# sound; verify --json says it as "signed", null for attached data alone.
def test_verify_names_the_signature(scratch, make_app, pack_tool):
    app = make_app(scratch + "/app", {"main.dll": None})
    exe, signed, data = (os.path.join(scratch, name) for name in ("app.exe", "signed.exe", "app.kay"))
    assert pack_tool("build", app, "--main", "main.dll", "-o", exe, "--name", "A", "--quiet").returncode == 0
    assert pack_tool("pack", app, "--main", "main.dll", "-o", data, "--quiet").returncode == 0
    made = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", scratch + "/key.pem", "-out",
                scratch + "/cert.pem", "-days", "2", "-subj", "/CN=Travek test"])
    sign = run(["osslsigncode", "sign", "-certs", scratch + "/cert.pem", "-key", scratch + "/key.pem", "-in", exe,
                "-out", signed])
    assert made.returncode == 0 and sign.returncode == 0, "signing: %r %r" % (made.stderr, sign.stderr)
    table = image(signed).OPTIONAL_HEADER.DATA_DIRECTORY[4].Size
    expected = {exe: "; not signed", signed: "; signed (%d bytes of signatures, which verify does not check)" % table,
                data: " compressed"}
    for path, tail in expected.items():
        result = pack_tool("verify", path)
        assert result.returncode == 0 and result.stdout.decode().rstrip("\n").endswith(tail), \
            "verify %s: rc %d, %r" % (path, result.returncode, result.stdout)
    flags = {path: json.loads(pack_tool("verify", "--json", path).stdout)["signed"] for path in expected}
    assert flags == {exe: False, signed: True, data: None}, "verify --json: %r" % flags
