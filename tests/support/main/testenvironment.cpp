// The test environment (tests/CMakeLists.txt, QV_TEST_ENVIRONMENT) as the
// test programs' own: the sanitizers read their options from the default
// hooks below before main runs, the other variables are set by main.
#include "testenvironment.h"

#include <cstdlib>

// One QV_TESTENV_<name> string per variable, and QV_TESTENV_TABLE listing
// them all as {name, value} pairs.
#include "testenvironment.inc"

// The sanitizers call these while they start, before their shadow memory
// exists: each only returns a literal. An options variable the caller set
// still wins over these defaults.
extern "C" {
const char *__asan_default_options() { return QV_TESTENV_ASAN_OPTIONS; }
const char *__lsan_default_options() { return QV_TESTENV_LSAN_OPTIONS; }
const char *__ubsan_default_options() { return QV_TESTENV_UBSAN_OPTIONS; }
const char *__tsan_default_options() { return QV_TESTENV_TSAN_OPTIONS; }
}

void QvTest::ApplyTestEnvironment()
{
    static const struct
    {
        const char *name;
        const char *value;
    } kEnvironment[] = {QV_TESTENV_TABLE};
    for (const auto &entry : kEnvironment)
        setenv(entry.name, entry.value, 0);
}
