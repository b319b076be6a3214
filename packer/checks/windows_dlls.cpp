#include "packer/checks/windows_dlls.h"

#include <algorithm>
#include <array>
#include <string>

namespace {

// The KnownDLLs of Windows Vista and the other system DLLs that Vista, 7, 8,
// 8.1 and 10 all have in their system directory, N editions included (so no
// Media Foundation); the DLLs that came later are in kLaterSystemDlls.
// Source: the system directories of those releases. Lower case, sorted.
constexpr std::array kSystemDlls = {
    "activeds.dll", "advapi32.dll", "advpack.dll",  "apphelp.dll",  "atl.dll",           "authz.dll",
    "avicap32.dll", "avifil32.dll", "avrt.dll",     "bcrypt.dll",   "cabinet.dll",       "cfgmgr32.dll",
    "clbcatq.dll",  "comctl32.dll", "comdlg32.dll", "comsvcs.dll",  "credui.dll",        "crypt32.dll",
    "cryptdll.dll", "cryptnet.dll", "cryptui.dll",  "d3d10.dll",    "d3d10core.dll",     "d3d8.dll",
    "d3d9.dll",     "dbghelp.dll",  "ddraw.dll",    "devobj.dll",   "dhcpcsvc.dll",      "dhcpcsvc6.dll",
    "difxapi.dll",  "dinput.dll",   "dinput8.dll",  "dnsapi.dll",   "dsound.dll",        "dwmapi.dll",
    "dxgi.dll",     "dxva2.dll",    "esent.dll",    "faultrep.dll", "firewallapi.dll",   "fltlib.dll",
    "fwpuclnt.dll", "gdi32.dll",    "gdiplus.dll",  "glu32.dll",    "hid.dll",           "hlink.dll",
    "hnetcfg.dll",  "httpapi.dll",  "icmp.dll",     "iertutil.dll", "imagehlp.dll",      "imm32.dll",
    "iphlpapi.dll", "jscript.dll",  "kernel32.dll", "ksuser.dll",   "ktmw32.dll",        "loadperf.dll",
    "lpk.dll",      "mapi32.dll",   "mfc42.dll",    "mfc42u.dll",   "mgmtapi.dll",       "mlang.dll",
    "mpr.dll",      "mprapi.dll",   "msacm32.dll",  "msasn1.dll",   "mscms.dll",         "msctf.dll",
    "msftedit.dll", "mshtml.dll",   "msi.dll",      "msimg32.dll",  "msrating.dll",      "msv1_0.dll",
    "msvcp60.dll",  "msvcrt.dll",   "msvfw32.dll",  "mswsock.dll",  "msxml3.dll",        "msxml6.dll",
    "ncrypt.dll",   "ndfapi.dll",   "netapi32.dll", "netutils.dll", "newdev.dll",        "normaliz.dll",
    "nsi.dll",      "ntdll.dll",    "ntdsapi.dll",  "ntmarta.dll",  "odbc32.dll",        "odbccp32.dll",
    "ole32.dll",    "oleacc.dll",   "oleaut32.dll", "olecli32.dll", "oledlg.dll",        "olepro32.dll",
    "olesvr32.dll", "opengl32.dll", "pdh.dll",      "powrprof.dll", "propsys.dll",       "psapi.dll",
    "query.dll",    "rasapi32.dll", "rasdlg.dll",   "riched20.dll", "riched32.dll",      "rpcns4.dll",
    "rpcrt4.dll",   "rstrtmgr.dll", "rtutils.dll",  "samlib.dll",   "scarddlg.dll",      "schannel.dll",
    "secur32.dll",  "sensapi.dll",  "setupapi.dll", "sfc.dll",      "sfc_os.dll",        "shdocvw.dll",
    "shell32.dll",  "shfolder.dll", "shlwapi.dll",  "slc.dll",      "snmpapi.dll",       "spoolss.dll",
    "srclient.dll", "srvcli.dll",   "sti.dll",      "t2embed.dll",  "tapi32.dll",        "tbs.dll",
    "traffic.dll",  "urlmon.dll",   "user32.dll",   "userenv.dll",  "usp10.dll",         "uxtheme.dll",
    "version.dll",  "vssapi.dll",   "wer.dll",      "wevtapi.dll",  "windowscodecs.dll", "winhttp.dll",
    "wininet.dll",  "winmm.dll",    "winscard.dll", "winspool.drv", "winsta.dll",        "wintrust.dll",
    "winusb.dll",   "wkscli.dll",   "wlanapi.dll",  "wldap32.dll",  "ws2_32.dll",        "wscapi.dll",
    "wsdapi.dll",   "wsnmp32.dll",  "wsock32.dll",  "wtsapi32.dll", "xinput9_1_0.dll",   "xmllite.dll",
};

struct LaterSystemDll {
  const char* name;  // lower case
  WindowsVersion since;
};

// The system DLLs that came after Vista and every later Windows up to 10 kept
// (N editions included). Each row's source is the "Requirements" table of a
// function it exports in Microsoft's Win32 documentation, or the page named.
constexpr LaterSystemDll kLaterSystemDlls[] = {
    {"d2d1.dll", WindowsVersion::win7},              // D2D1CreateFactory: Windows 7 (Vista SP2 only with an update)
    {"d3d11.dll", WindowsVersion::win7},             // D3D11CreateDevice: Windows 7 (Vista SP2 only with an update)
    {"dwrite.dll", WindowsVersion::win7},            // DWriteCreateFactory: Windows 7 (Vista SP2 only with an update)
    {"kernelbase.dll", WindowsVersion::win7},        // "New Low-Level Binaries" (Windows 7 application quality)
    {"uiautomationcore.dll", WindowsVersion::win7},  // UiaHostProviderFromHwnd: Windows 7 (Vista only with an update)
    {"virtdisk.dll", WindowsVersion::win7},          // OpenVirtualDisk: Windows 7
    {"combase.dll", WindowsVersion::win8},           // RoInitialize: Windows 8
    {"dcomp.dll", WindowsVersion::win8},             // DCompositionCreateDevice: Windows 8
    {"shcore.dll", WindowsVersion::win8},            // GetScaleFactorForDevice: Windows 8
    {"xinput1_4.dll", WindowsVersion::win8},         // XInputGetState (XInput 1.4): Windows 8
    {"d3d12.dll", WindowsVersion::win10},            // D3D12CreateDevice: Windows 10
    {"ucrtbase.dll", WindowsVersion::win10},  // "Universal CRT deployment": a part of Windows 10 (earlier an update)
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

WindowsDll windows_dll_kind(std::string_view dll_name, WindowsVersion oldest) {
  static_assert(std::is_sorted(kSystemDlls.begin(), kSystemDlls.end(),
                               [](std::string_view a, std::string_view b) { return a < b; }));
  std::string name = ascii_lower(dll_name);
  if (name.starts_with("api-ms-win-") || name.starts_with("ext-ms-")) return WindowsDll::api_set;
  bool listed = std::binary_search(kSystemDlls.begin(), kSystemDlls.end(), name,
                                   [](std::string_view a, std::string_view b) { return a < b; });
  if (listed) return WindowsDll::system;
  for (const LaterSystemDll& row : kLaterSystemDlls)
    if (name == row.name && row.since <= oldest) return WindowsDll::system;
  return WindowsDll::no;
}

std::optional<WindowsVersion> windows_version_named(std::string_view name) {
  if (name == "vista") return WindowsVersion::vista;
  if (name == "7") return WindowsVersion::win7;
  if (name == "8") return WindowsVersion::win8;
  if (name == "10") return WindowsVersion::win10;
  return std::nullopt;
}

std::string windows_range_text(WindowsVersion oldest) {
  switch (oldest) {
    case WindowsVersion::vista:
      return "every Windows from Vista to 10";
    case WindowsVersion::win7:
      return "every Windows from 7 to 10";
    case WindowsVersion::win8:
      return "every Windows from 8 to 10";
    case WindowsVersion::win10:
      break;
  }
  return "Windows 10";
}
