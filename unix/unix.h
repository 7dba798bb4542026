/* The C interface of the host support library libunix.so.
 *
 * The daemon loads this library with dlopen and looks these two functions up
 * with dlsym; they are the only symbols the library exports. Both are safe to
 * call from any number of threads at once, never throw or abort on bad input,
 * and report failure as a negative result plus a description: it is written
 * into err as a NUL-terminated string of at most err_size - 1 bytes (cut, if
 * it must be, before a UTF-8 sequence rather than inside one). err may be
 * NULL when err_size is 0. On success err is left untouched. */
#ifndef PARVEX_UNIX_UNIX_H
#define PARVEX_UNIX_UNIX_H

#include <stddef.h>

/* Set by the library's own build to export the declarations below; empty for
 * everyone else. */
#ifndef PARVEX_UNIX_API
#define PARVEX_UNIX_API
#endif

#ifdef __cplusplus
#define PARVEX_UNIX_NOEXCEPT noexcept
extern "C" {
#else
#define PARVEX_UNIX_NOEXCEPT
#endif

/* What GET_INFO_INT returns. */
#define GET_INFO_INT_OK 0
/* The read failed; err describes why. */
#define GET_INFO_INT_FAILED (-1)
/* The read failed exactly as an earlier call of this process already
 * reported with GET_INFO_INT_FAILED, on the same version of the settings
 * file; err describes it again. The failure persists until the file
 * changes, so a caller that logs failures logs only GET_INFO_INT_FAILED and
 * so reports each one once per change of the file, however many threads
 * read. */
#define GET_INFO_INT_REPEATED (-2)

/* Reads the integer host setting `name` from /etc/velmorbase/settings.conf
 * (format: see unix/settings_file.h). On success stores it in *value and
 * returns GET_INFO_INT_OK; a setting that is not set, or a settings file
 * that does not exist, gives 0. On failure returns GET_INFO_INT_FAILED or
 * GET_INFO_INT_REPEATED, leaves *value unchanged and describes what failed
 * in err. Invalid arguments always give GET_INFO_INT_FAILED. A change of the
 * file is seen by the next call. */
PARVEX_UNIX_API int GET_INFO_INT(const char *name, long long *value, char *err, size_t err_size) PARVEX_UNIX_NOEXCEPT;

/* Replaces the file at `path` with exactly `size` bytes of `data` (which may
 * be NULL when size is 0), atomically: readers see the old or the new
 * content, never a mix. The new file has mode 0644; a symbolic link at path
 * is replaced, not followed. Returns 0, or -1 with a description in err that
 * names the failing call, the path and the system's error text. */
PARVEX_UNIX_API int file_put_contents(const char *path, const char *data, size_t size, char *err,
                                      size_t err_size) PARVEX_UNIX_NOEXCEPT;

/* The types to cast dlsym's results to. */
typedef int (*parvex_get_info_int_fn)(const char *name, long long *value, char *err, size_t err_size);
typedef int (*parvex_file_put_contents_fn)(const char *path, const char *data, size_t size, char *err,
                                           size_t err_size);

#ifdef __cplusplus
}
#endif

#endif
