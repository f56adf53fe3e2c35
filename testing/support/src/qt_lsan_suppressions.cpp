// Leaks the leak checker reports in third-party libraries of the test
// process, not in our code: fontconfig keeps the configuration Qt's font
// database loads for the life of the process and never frees it, and under
// a real display server Qt's desktop integration leaves a D-Bus message
// buffer behind; the off-screen platform plug-in never frees the screen it
// makes.
extern "C" const char *__lsan_default_suppressions();

extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\n"
           "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n";
}
