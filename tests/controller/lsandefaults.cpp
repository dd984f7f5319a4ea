// Leak-check defaults of the controller's test program, also in force when
// CTest lists its tests (that run gets none of the suite's environment).
// The offscreen platform's screen and cursor are made once per process by
// Qt's platform plugin and outlive the application object.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:QGuiApplicationPrivate::createPlatformIntegration\n"
           "leak:libqoffscreen.so\n"
           "leak:libfontconfig.so\n";
}
