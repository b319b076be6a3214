#include "packer/checks/windows_dlls.h"

#include <algorithm>
#include <array>
#include <string>

namespace {

// The KnownDLLs of Windows Vista and the other system DLLs that Vista, 7, 8,
// 8.1 and 10 all have in their system directory, N editions included (so no
// Media Foundation). DLLs that came later (combase, shcore, ucrtbase, d3d11,
// dwrite...) are left out: an application that needs them does not run on
// every supported Windows. Lower case, sorted.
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

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

WindowsDll windows_dll_kind(std::string_view dll_name) {
  static_assert(std::is_sorted(kSystemDlls.begin(), kSystemDlls.end(),
                               [](std::string_view a, std::string_view b) { return a < b; }));
  std::string name = ascii_lower(dll_name);
  if (name.starts_with("api-ms-win-") || name.starts_with("ext-ms-")) return WindowsDll::api_set;
  bool listed = std::binary_search(kSystemDlls.begin(), kSystemDlls.end(), name,
                                   [](std::string_view a, std::string_view b) { return a < b; });
  return listed ? WindowsDll::system : WindowsDll::no;
}
