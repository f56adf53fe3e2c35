// Qt's offscreen platform plug-in never frees the screen it registers, and
// fontconfig keeps its configuration for the life of the process.
extern "C" const char *__lsan_default_suppressions();

extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\n"
           "leak:libfontconfig.so\n";
}
