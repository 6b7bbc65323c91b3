# A build for another machine compiles the module against this machine's
# Python 2.7 headers. The interpreter's object layouts follow from the sizes
# and byte order that pyconfig.h records; where they are the target's too
# (x86-64 and aarch64 Linux are both LP64 and little-endian), the headers
# describe the target's interpreter. The rest of pyconfig.h names features of
# the interpreter's own sources, which the module does not compile.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_INCLUDES "${PYTHON2_INCLUDE_DIR}")
check_cxx_source_compiles([=[
#include <pyconfig.h>
#include <cstdint>
#include <ctime>
#include <cwchar>
#include <cstdio>
#include <pthread.h>
#include <sys/types.h>
#define SAME(size, type) static_assert(size == sizeof(type), #type);
SAME(SIZEOF_SHORT, short) SAME(SIZEOF_INT, int) SAME(SIZEOF_LONG, long)
SAME(SIZEOF_LONG_LONG, long long) SAME(SIZEOF_VOID_P, void *)
SAME(SIZEOF_SIZE_T, size_t) SAME(SIZEOF_UINTPTR_T, uintptr_t)
SAME(SIZEOF_FLOAT, float) SAME(SIZEOF_DOUBLE, double)
SAME(SIZEOF_LONG_DOUBLE, long double) SAME(SIZEOF_WCHAR_T, wchar_t)
SAME(SIZEOF_TIME_T, time_t) SAME(SIZEOF_OFF_T, off_t) SAME(SIZEOF_PID_T, pid_t)
SAME(SIZEOF_PTHREAD_T, pthread_t) SAME(SIZEOF_FPOS_T, fpos_t)
#if defined(WORDS_BIGENDIAN) != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
#error byte order
#endif
int main() { return 0; }
]=] PYTHON2_HEADERS_FIT_TARGET)
unset(CMAKE_REQUIRED_INCLUDES)
if(NOT PYTHON2_HEADERS_FIT_TARGET)
  message(FATAL_ERROR
    "the Python 2.7 headers in ${PYTHON2_INCLUDE_DIR} record type sizes or a "
    "byte order other than ${CMAKE_SYSTEM_PROCESSOR}'s: give PYTHON2_EXECUTABLE "
    "an interpreter whose pyconfig.h was made for the target")
endif()
