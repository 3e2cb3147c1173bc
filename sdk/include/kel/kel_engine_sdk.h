/*
 * The KEL engine SDK: what an installer engine library needs to be run by
 * the KEL Loader and to install the payload of its setup package.
 *
 * An engine is a 32-bit Windows DLL that exports the entry point below. The
 * Loader extracts it, loads it and calls it once with the engine command
 * line; the result becomes the setup's exit code. This header is plain C
 * (C89 and later, C++ as well); the functions are in the static library
 * kel_sdk, which carries the archive reader and the manifest parser of the
 * Loader's own tools, so an engine never reads the archive format itself.
 *
 * Every function returns a Windows error code (0 for success) unless said
 * otherwise; KelResultName gives its symbolic name. Text is UTF-16 (KelChar)
 * except the items' manifest paths, which are UTF-8 with '/' separators.
 */
#ifndef KEL_ENGINE_SDK_H
#define KEL_ENGINE_SDK_H

#include <stddef.h>

/* ---- Types that hold on every compiler the SDK serves -------------------- */

#if defined(_WIN32)
/* DWORD and WCHAR of <windows.h>, so that the entry point's declaration is
   the one the system headers would give. */
typedef unsigned long KelU32;
typedef wchar_t KelChar;
#define KEL_SDK_API __cdecl
#define KEL_SDK_CALLBACK __cdecl
#define KEL_ENGINE_CALL __stdcall
#else
/* The host build, which runs the same code over a POSIX layer for tests. */
typedef unsigned int KelU32;
#if defined(__cplusplus)
typedef char16_t KelChar;
#else
typedef unsigned short KelChar;
#endif
#define KEL_SDK_API
#define KEL_SDK_CALLBACK
#define KEL_ENGINE_CALL
#endif

#if defined(_MSC_VER)
typedef unsigned __int64 KelU64;
#elif defined(__GNUC__)
/* C89 has no long long; GCC and clang accept it as an extension. */
__extension__ typedef unsigned long long KelU64;
#else
typedef unsigned long long KelU64;
#endif

typedef int KelBool;
typedef KelU32 KelResult;

#if defined(__cplusplus)
extern "C" {
#endif

/* ---- The entry point ------------------------------------------------------- */

/* The Loader calls KelRunInstallerW(commandLine, 0) and exits with its
   result. It looks the function up under its decorated stdcall name,
   KEL_ENGINE_EXPORT_NAME: MSVC exports a __declspec(dllexport) __stdcall
   function under that name by itself; with mingw, link the SDK's
   kel-engine.def, which adds it. The command line is the package's
   "Arguments", the trailer text, the user's arguments and, last,
   /d:"<setup path>". The trailer lies outside the package's signature and
   anyone on the way can rewrite it: KelParseCommandLine takes options only
   from "Arguments" and the user's arguments, and the trailer's fields are
   data (KelReadTrailer). */
/* What the Loader guarantees an engine, and what follows from it:

   - The engine runs in the Loader's process and on its thread. The Loader
     calls KelRunInstallerW directly, on the thread that started the setup,
     in the setup's process and with the rights the setup was started with
     (elevated unless its manifest asks otherwise). When the call returns,
     the Loader unloads the engine (its DLL_PROCESS_DETACH still runs while
     the setup is held), deletes the engine's file and ends the process with
     the result. A thread the engine starts must have ended before it
     returns, since its code is unloaded; what must outlive the setup runs
     as a process of its own. 249, 254 and 255 are also the Loader's own
     failures, so an engine's result of one of them cannot be told apart.

   - The setup file is held. From its first read until the engine has
     returned and been unloaded, the Loader keeps the setup file open for
     reading and shares reading only. An engine's own open of the /d: path
     must therefore ask for reading only and share reading (GENERIC_READ
     with FILE_SHARE_READ); an open that asks to write or delete, or does
     not share reading, fails with 32 (ERROR_SHARING_VIOLATION). The engine cannot write, rename or delete
     its setup while it runs, and neither can anyone else. The hold pins the
     file, not its name, which is why KelOpenPayload proves the file it
     opens to be the running image (1006 otherwise).

   - DLLs load from the system folder only. Before anything else, the Loader
     restricts the search to the system folder
     (SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32), where the
     system has it), and that holds in the engine too: LoadLibrary of a DLL
     by its bare name that lies beside the setup (or beside the engine in
     the temporary folder) fails with 126 (ERROR_MOD_NOT_FOUND), and an
     engine that imports such a DLL does not load at all. So import system
     DLLs only and link the runtimes statically; load a DLL of your own by
     its full path, or add its folder with AddDllDirectory and load it with
     LoadLibraryExW(name, NULL, LOAD_LIBRARY_SEARCH_USER_DIRS), from a
     folder that nobody with fewer rights than the setup can write to. */
#define KEL_ENGINE_ENTRY_NAME "KelRunInstallerW"
#define KEL_ENGINE_EXPORT_NAME "_KelRunInstallerW@8"

KelResult KEL_ENGINE_CALL KelRunInstallerW(const KelChar* commandLine, KelU32 reserved);

/* ---- Results ------------------------------------------------------------------ */

#define KEL_OK 0u
#define KEL_RESULT_INVALID_DATA 13u        /* the package disagrees with itself */
#define KEL_RESULT_DATA_ERROR 23u          /* a file's bytes differ from its SHA-256 */
#define KEL_RESULT_INVALID_PARAMETER 87u   /* a missing or malformed argument */
#define KEL_RESULT_FILENAME_TOO_LONG 206u  /* a joined path does not fit */
#define KEL_RESULT_NO_MORE_ITEMS 259u      /* KelNextItem: the walk is over */
#define KEL_RESULT_DIRECTORY 267u          /* a folder and a file stand in each other's way */
#define KEL_RESULT_NOT_RUNNING_SETUP 1006u /* /d: names a file that is not the running setup */
#define KEL_RESULT_NOT_FOUND 1168u         /* the setup has no payload section */
#define KEL_RESULT_CANCELLED 1223u         /* the progress callback asked to stop */

/* "ERROR_INVALID_DATA" for 13, and so on for every code the SDK returns or
   passes on; NULL for a code it does not know. */
const char* KEL_SDK_API KelResultName(KelResult result);

/* ---- The command line ------------------------------------------------------- */

/* Room for a path option's value, terminator included. */
#define KEL_PATH_CHARS 1024

/* The options of the command line as the sample engine reads them: words
   separated by spaces, a value optionally in quotation marks (which are not
   part of it), names case-insensitive, the last occurrence counting, other
   words ignored. The Loader's closing /d:"..." is found from the end of the
   line, so quotation marks in the fields before it cannot redirect it.

   The trailer's words are never options: the setup that the closing /d:
   names is read again (its "Arguments" and its trailer, with the Loader's
   own readers, the trailer through a hold of the file as KelOpenPayload
   takes it), so the trailer field is known and passed over; only the
   "Arguments" field and the user's arguments are read. A setup with a
   trailer whose line does not hold it where the Loader puts it ("Arguments",
   a space, the trailer, a space) gives no options at all (87). A line
   without the Loader's closing /d:"..." is read whole.

   The common spellings of other setups count too: /S is /quiet, and
   /D=<folder> is /target:<folder>, which must be the last word of its field
   (the "Arguments" or the user's words): the folder is the rest of it,
   spaces included, without quotation marks. A word "--" ends the options of
   its field. Words these options do not name, whether or not they start
   with '/', are passed over and never an error, so that an engine can give
   its own options on the same line and read them itself; the sample engine
   refuses an unknown word that starts with '/' (87, with its usage), which
   an engine of your own may or may not do. */
typedef struct KelCommandLine {
  KelChar SetupPath[KEL_PATH_CHARS];  /* /d:, empty when none */
  KelChar TargetPath[KEL_PATH_CHARS]; /* /target: or /D=, absolute, without trailing separators */
  KelChar LogPath[KEL_PATH_CHARS];    /* /log:, empty when none */
  KelBool HasExitCode;                /* /exitcode: was given */
  KelU32 ExitCode;
  KelBool Quiet;                      /* /quiet or /S */
  KelBool Help;                       /* /? or /help */
} KelCommandLine;

/* Fills *options (empty for a null line). 87 for an empty or malformed
   /exitcode:, a value that does not fit, an empty /log: or an empty or
   relative /target: or /D= (that field is then left empty), or a misplaced
   trailer (every field but SetupPath empty); the other fields are filled
   all the same. 8 when memory is short. */
KelResult KEL_SDK_API KelParseCommandLine(const KelChar* commandLine, KelCommandLine* options);

/* ---- The trailer's fields --------------------------------------------------- */

/* The trailer text at the end of the setup (kelpack tag, kelpack serve's
   ?tag=) carries data per download, such as a campaign: words separated by
   spaces (a quoted run keeps its spaces; the quotation marks are dropped),
   of which the key=value ones are its fields. A key is 1 to 64 ASCII
   letters, digits, '_', '-' or '.'; other words are not fields. A key given
   again (ASCII case ignored) replaces the earlier value in its place. The
   text is unsigned: check each value against what its key may hold, and
   never use one as a path, an option or part of a command. */
typedef struct KelTrailer KelTrailer; /* opaque */

/* Reads the trailer of the setup at setupPath (the command line's /d:)
   through a hold of the file, proved to be the running image as
   KelOpenPayload proves it, and released before this returns. A setup
   without a trailer gives a trailer with no text and no fields. 0; 87 null
   arguments; the open's code; 1006 not the running setup; 8 memory short.
   On failure *trailer is NULL. */
KelResult KEL_SDK_API KelReadTrailer(const KelChar* setupPath, KelTrailer** trailer);

/* Releases the trailer; NULL does nothing. */
void KEL_SDK_API KelCloseTrailer(KelTrailer* trailer);

/* The whole text, as the Loader put it into the command line ("" when the
   setup has none); valid until the trailer is closed. NULL for NULL. */
const KelChar* KEL_SDK_API KelGetTrailerText(const KelTrailer* trailer);

/* The number of fields; 0 for NULL. */
KelU32 KEL_SDK_API KelGetTrailerFieldCount(const KelTrailer* trailer);

/* Field `index` (from 0, in the order of the text): its key and value,
   NUL-terminated and valid until the trailer is closed. 259
   (KEL_RESULT_NO_MORE_ITEMS) past the last; 87 null arguments. */
KelResult KEL_SDK_API KelGetTrailerField(const KelTrailer* trailer, KelU32 index, const KelChar** key,
                                         const KelChar** value);

/* The value of the field named `key` (ASCII case ignored), or NULL when the
   trailer has none. */
const KelChar* KEL_SDK_API KelFindTrailerField(const KelTrailer* trailer, const KelChar* key);

/* ---- The payload ---------------------------------------------------------------- */

typedef struct KelPayload KelPayload; /* opaque */

/* One item of the package's manifest: a folder or a file, in archive order
   (a folder comes before what it holds). */
typedef struct KelItem {
  const char* Path;     /* UTF-8, '/' separated, relative, NUL-terminated; checked
                           safe (no "..", no absolute path); valid until the
                           payload is closed */
  KelU64 Size;          /* bytes; 0 for a folder */
  KelU64 Id;            /* the archive entry's id; 0 for a folder */
  KelU64 LastWriteTime; /* FILETIME (100 ns since 1601, UTC); 0 for a folder */
  KelU32 Attributes;    /* FILE_ATTRIBUTE_* bits; 0x10 marks a folder */
  KelBool IsFolder;
  KelU32 Index;         /* position in the manifest, from 0 */
  KelBool HasSha256;    /* a file of a package whose manifest names its hash
                           (packages built before hashes have none) */
  unsigned char Sha256[32]; /* the SHA-256 of the file's bytes when HasSha256 */
} KelItem;

typedef struct KelPayloadInfo {
  KelU32 Files;
  KelU32 Folders;
  KelU64 TotalBytes; /* of every file */
} KelPayloadInfo;

/* Opens the payload of the setup at setupPath (the command line's /d:). The
   file is held open, without write or delete sharing, until KelClosePayload,
   and proved to be the file of the running image (the engine runs inside the
   Loader, whose image is the setup); everything is read through that hold,
   so a path that names another file later cannot bring in another package.
   The manifest is read and checked whole before this returns.
   A manifest that names hashes binds the system's SHA-256 here (CNG's
   bcrypt.dll from the system folder).
   0; 87 null arguments; the open's code; 1006 not the running setup; 1168 no
   payload section; 13 a manifest missing, malformed or naming an unsafe
   path; 8 memory short; the system's code when its SHA-256 cannot be bound.
   On failure *payload is NULL. */
KelResult KEL_SDK_API KelOpenPayload(const KelChar* setupPath, KelPayload** payload);

/* Releases everything the payload holds; NULL does nothing. */
void KEL_SDK_API KelClosePayload(KelPayload* payload);

/* The payload's counts. 87 for NULL arguments. */
KelResult KEL_SDK_API KelGetPayloadInfo(const KelPayload* payload, KelPayloadInfo* info);

/* The next item, into *item. A file's archive entry is read here and checked
   to be the one the manifest names, with its size (13 when not); a file
   before it that was neither extracted nor skipped is skipped first. 259
   (KEL_RESULT_NO_MORE_ITEMS) after the last item. Once an extraction, a skip
   or a read has failed, every later call returns that first failure. */
KelResult KEL_SDK_API KelNextItem(KelPayload* payload, KelItem* item);

/* The current item's path joined to folder `target`: the target, a
   separator, and the manifest path with the system's separators, into
   `path` (`room` characters, terminator included). 206 when it does not
   fit; 87 without a current item. */
KelResult KEL_SDK_API KelJoinItemPath(const KelPayload* payload, const KelChar* target,
                                      KelChar* path, KelU32 room);

/* Extracts the current item to `destination`, creating missing folders on
   the way. A folder is created (one that stands already is kept) and given
   the manifest's attributes. A file is written beside the destination under
   a temporary name, given its last-write time and attributes, and only when
   complete renamed onto the destination, which it replaces (read-only or
   hidden included); a failure or a cancel leaves no new file and an
   existing destination as it was. A file with a hash is checked against it
   as it is decoded: 23 (KEL_RESULT_DATA_ERROR) when its bytes differ, which
   ends the walk as any failed extraction does (the package is damaged).
   267 when a folder stands where the file goes or a file where the folder
   goes; 1223 cancelled; the system's or the reader's code otherwise. An
   item is extracted or skipped once. */
KelResult KEL_SDK_API KelExtractItem(KelPayload* payload, const KelChar* destination);

/* Passes over the current file's data without writing it (a folder: nothing
   to do), without checking its hash. Progress and cancel as for an
   extraction. */
KelResult KEL_SDK_API KelSkipItem(KelPayload* payload);

/* ---- Progress and cancel ------------------------------------------------------ */

typedef struct KelProgress {
  const KelItem* Item;  /* the item being extracted or skipped */
  KelU64 ItemBytes;     /* of it done so far */
  KelU64 PayloadBytes;  /* of every file done so far, skipped ones included */
  KelU64 TotalBytes;    /* of every file of the payload */
} KelProgress;

/* Called after each decoded chunk (at most 64 KiB) of a file. Return
   nonzero to go on, 0 to stop: the operation then ends with 1223
   (KEL_RESULT_CANCELLED) and leaves nothing of the file. */
typedef int(KEL_SDK_CALLBACK* KelProgressCallback)(void* context, const KelProgress* progress);

/* Sets (or, with NULL, removes) the payload's progress callback. 87 for a
   NULL payload. */
KelResult KEL_SDK_API KelSetProgressCallback(KelPayload* payload, KelProgressCallback callback,
                                             void* context);

#if defined(__cplusplus)
}
#endif

#endif /* KEL_ENGINE_SDK_H */
