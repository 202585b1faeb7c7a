"""The harness's own checks: every sanitizer report that a program of a test
wrote fails that test, and the sanitizer build leaves the engine's libraries
their own copies of what they carry."""

import os
import re
import subprocess
import tempfile
import unittest

from harness import binary_path, sanitizer_reports

# What UBSan wrote when JavaScriptCore, tearing down a VM on the main loop,
# called the program's exported copy of a libstdc++ template on an object of
# its own (built without RTTI, so no type can be read from its vtable).
ENGINE_VPTR_REPORT = """\
/usr/include/c++/12/bits/shared_ptr_base.h:199:28: runtime error: member call on address 0x606000000560 which does not point to an object of type '_Sp_counted_base'
0x606000000560: note: object has invalid vptr
 00 00 00 00  b0 a7 68 f2 ee 7f 00 00  00 00 00 00 03 00 00 00  70 05 00 00 60 60 00 00  60 05 00 00
              ^~~~~~~~~~~~~~~~~~~~~~~
              invalid vptr
    #0 0x559e12e66393 in std::_Sp_counted_base<(__gnu_cxx::_Lock_policy)2>::_M_release_last_use_cold() (/build-asan/lumivane-desktop+0x1f393)
    #1 0x7feef135d5da  (/lib/x86_64-linux-gnu/libjavascriptcoregtk-4.1.so.0+0xb5d5da)
    #2 0x7feef1c2e961 in JSC::VM::~VM() (/lib/x86_64-linux-gnu/libjavascriptcoregtk-4.1.so.0+0x142e961)
    #3 0x7feef18e55f5 in JSC::JSLockHolder::~JSLockHolder() (/lib/x86_64-linux-gnu/libjavascriptcoregtk-4.1.so.0+0x10e55f5)
    #4 0x7feef0a8681d in JSContextGroupRelease (/lib/x86_64-linux-gnu/libjavascriptcoregtk-4.1.so.0+0x28681d)
"""

# A report of the program's own code, as this runtime writes it to standard
# error between the program's log lines.
OWN_REPORT_IN_LOG = """\
[2026-12-16][13:04:04][INFO][lumivane_desktop_lib] fenêtre principale prête
/work/src/lib/run.cpp:42:17: runtime error: signed integer overflow: 2147483647 + 1 cannot be represented in type 'int'
    #0 0x55d0c0de1234 in lumivane::lib::run(int, char**) /work/src/lib/run.cpp:42
    #1 0x55d0c0de5678 in main /work/src/main.cpp:9
[2026-12-16][13:04:05][INFO][lumivane_desktop_lib] fermeture
"""


class SanitizerReportsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="lumivane-harness-")
        self.addCleanup(self.dir.cleanup)
        self.prefix = os.path.join(self.dir.name, "sanitizer")

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def test_the_engines_vptr_report_is_a_report_like_any_other(self):
        # Nothing is dropped by the harness: the build keeps it from happening.
        self.write("sanitizer.4242", ENGINE_VPTR_REPORT)
        self.assertEqual(sanitizer_reports(self.prefix, []), {"sanitizer.4242": ENGINE_VPTR_REPORT})

    def test_a_report_on_standard_error_is_kept_from_its_first_line(self):
        log = self.write("app.log", OWN_REPORT_IN_LOG)
        reports = sanitizer_reports(self.prefix, [log])
        self.assertEqual(list(reports), ["app.log"])
        self.assertTrue(reports["app.log"].startswith("/work/src/lib/run.cpp:42:17: runtime error: signed integer"))
        self.assertIn("#1 0x55d0c0de5678 in main", reports["app.log"])

    def test_both_reports_of_one_session_are_kept(self):
        self.write("sanitizer.4242", ENGINE_VPTR_REPORT)
        log = self.write("app.log", OWN_REPORT_IN_LOG)
        self.assertEqual(sorted(sanitizer_reports(self.prefix, [log])), ["app.log", "sanitizer.4242"])

    def test_empty_report_files_clean_logs_and_missing_logs_are_no_report(self):
        self.write("sanitizer.17", "\n")
        clean = self.write("app.log", "[2026-12-16][13:04:04][INFO][lumivane_desktop_lib] prête\n"
                                      "a line that mentions a runtime error: but no place in a source\n")
        missing = os.path.join(self.dir.name, "never-written.log")
        self.assertEqual(sanitizer_reports(self.prefix, [clean, missing]), {})


def dynamic_functions(path):
    """The functions that an ELF file exports, by symbol name."""
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True,
                         timeout=120).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[1] in ("T", "W", "i"):
            names.add(fields[2].split("@", 1)[0])
    return names


class ProgramExportsTest(unittest.TestCase):
    def test_the_sanitizer_build_exports_no_function_that_the_engines_libraries_carry(self):
        program = binary_path()
        libraries = subprocess.run(["ldd", program], capture_output=True, text=True, check=True, timeout=60).stdout
        engine = sorted(set(re.findall(r"=> (\S*lib(?:javascriptcoregtk|webkit2gtk)-[\d.]+\.so[\d.]*) ", libraries)))
        self.assertEqual(len(engine), 2, f"the engine's libraries among the program's: {libraries}")
        exported = dynamic_functions(program)
        for library in engine:
            with self.subTest(library=os.path.basename(library)):
                both = sorted(exported & dynamic_functions(library))
                self.assertEqual(both, [], f"the program's copies would replace the library's own: {both[:20]}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
