/* Leak reports the desktop access tests leave out: libatspi keeps texts its
 * bus events carry (g_strdup in its event handlers) for the life of the
 * process, and atspi_exit does not give them back. glib is built without
 * frame pointers, so a report's stack ends at g_malloc: the suppression
 * names that frame. Compiled into each test program that links
 * qiv::test_desktop (LeakSanitizer asks for this hook); our own glib texts
 * are freed by owners (desktop_access.cpp's GText), never by hand. */
const char* __lsan_default_suppressions(void);
const char* __lsan_default_suppressions(void) { return "leak:libatspi.so.0\nleak:g_malloc\n"; }
