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
#include <string.h> /* memset, for KEL_INIT_STRUCT */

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

/* ---- Versions and the binary layout -------------------------------------- */

/* The SDK this header belongs to. A minor version adds: new functions, new
   result codes that a call documents, new fields at the end of a structure
   that has a StructSize, new events and new manifest versions an engine
   understands. It never removes or reorders a field, changes a field's type
   or meaning, changes what a documented code means, or narrows what a call
   accepts; that takes a new major version. A patch version changes no
   declaration in this header. */
#define KEL_SDK_VERSION_MAJOR 1
#define KEL_SDK_VERSION_MINOR 2
#define KEL_SDK_VERSION_PATCH 0

/* A version packed in 32 bits: the major version in the top 8 bits, the
   minor in the next 8, the patch in the low 16, so that packed versions
   compare as numbers. */
#define KEL_SDK_MAKE_VERSION(major, minor, patch) \
  ((((KelU32)(major)) << 24) | (((KelU32)(minor)) << 16) | ((KelU32)(patch)))
#define KEL_SDK_VERSION \
  KEL_SDK_MAKE_VERSION(KEL_SDK_VERSION_MAJOR, KEL_SDK_VERSION_MINOR, KEL_SDK_VERSION_PATCH)

/* The packed version of the library linked, which may be newer (never
   older) than the header an engine was compiled with. */
KelU32 KEL_SDK_API KelGetSdkVersion(void);

/* The binary layout. Every structure here has the compiler's natural
   alignment (no packing pragma: each field at a multiple of its own size, a
   KelU64 at a multiple of 8 on i686 as mingw and MSVC lay it out), pointers
   of the target's size, KelBool a 32-bit int. Each structure that the SDK
   fills, or hands to a callback, begins with KelU32 StructSize:

   - Filled by a call (KelItem, KelPayloadInfo, KelCommandLine, KelFailure):
     the caller sets StructSize to sizeof the structure it compiled with
     (KEL_INIT_STRUCT does that and zeroes the rest). Less than the size the
     first SDK of this major version gave it is 87 and nothing is written.
     The library writes the fields it knows that fit, leaves StructSize as
     the caller set it and zeroes every byte beyond the fields it knows, so
     a field newer than the library reads as 0.
   - Handed to a callback (KelProgress): the library sets StructSize to the
     size it fills; a field lies beyond it when its offset plus its size is
     larger, and is then not there.
   - Given to a call (KelInstallOptions): the caller sets StructSize as for
     one that is filled (KEL_INIT_STRUCT); the library reads the fields that
     lie within it and takes those beyond it as 0. Less than the size the
     structure had when it came is 87. */
#define KEL_INIT_STRUCT(structure) \
  (memset(&(structure), 0, sizeof(structure)), (structure).StructSize = (KelU32)sizeof(structure))

/* ---- The manifest versions an engine understands ------------------------- */

/* A package's manifest (the list of its items) has a version: 1 names no
   hashes, 2 names each file's SHA-256, 3 adds the package's parts
   (KelGetPackagePart), and is written only for a package that has parts.
   An engine records which versions it
   understands in the data export KEL_ENGINE_MANIFEST_EXPORT_NAME: two
   little-endian 32-bit values, the oldest and the newest. An engine that
   links kel-engine.def exports this SDK's record (the SDK reads 1 to 3);
   an engine that reads the manifest itself exports its own, as
   `const KelU32 KelEngineManifestVersions[2] = {1, 2};` with the name in its
   .def (`KelEngineManifestVersions DATA`) or __declspec(dllexport).
   kelpack build refuses an engine whose record leaves out the version of the
   manifest it writes, naming both, and verify reports it; an engine without
   the record is taken as understanding versions 1 and 2, all the versions
   there were when the record came, since it has no way to say otherwise. */
#define KEL_ENGINE_MANIFEST_EXPORT_NAME "KelEngineManifestVersions"
#define KEL_MANIFEST_VERSION_OLDEST 1u
#define KEL_MANIFEST_VERSION_NEWEST 3u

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

/* Every code a call of this SDK returns. Each call names the ones it gives
   and when; a code not listed here is the system's own, passed on from the
   call that failed (an open, a write, a rename), and KelResultName names the
   common ones. Three tell of a package that is damaged or was never written
   by kelpack, whatever it was that changed it: 13, 23 and 30. */
#define KEL_OK 0u
#define KEL_RESULT_FILE_NOT_FOUND 2u       /* KelGetPackagePart: no part of that name; or the system's:
                                              a file that is not there */
#define KEL_RESULT_ACCESS_DENIED 5u        /* the system refused a file or folder (rights, a file in use) */
#define KEL_RESULT_NOT_ENOUGH_MEMORY 8u    /* memory is short */
#define KEL_RESULT_INVALID_DATA 13u        /* the package disagrees with itself: a manifest that is
                                              malformed or names an unsafe path, an entry that is not the
                                              one its line names, more or fewer entries than files, a
                                              reserved field that is not zero, two items where one must
                                              hold the other */
#define KEL_RESULT_DATA_ERROR 23u          /* a file's bytes differ from its SHA-256 (also a part's) */
#define KEL_RESULT_READ_FAULT 30u          /* the payload's compressed stream does not decode, or ends
                                              before the entries do: damaged data */
#define KEL_RESULT_SHARING_VIOLATION 32u   /* another process holds the file (an installation's
                                              journal: another run works on that target) */
#define KEL_RESULT_HANDLE_EOF 38u          /* the stream's end marker came inside an entry: a cut payload */
#define KEL_RESULT_INVALID_PARAMETER 87u   /* a missing or malformed argument, or a call out of order */
#define KEL_RESULT_ALREADY_EXISTS 183u     /* two items are one name on Windows (KelOpenPayload); or,
                                              for KelInstallPayload, a folder of an interrupted
                                              installation stands beside the target, or an interrupted
                                              installation of another product left its journal there */
#define KEL_RESULT_FILENAME_TOO_LONG 206u  /* a joined path does not fit */
#define KEL_RESULT_NO_MORE_ITEMS 259u      /* KelNextItem: the walk is over */
#define KEL_RESULT_DIRECTORY 267u          /* a folder and a file stand in each other's way */
#define KEL_RESULT_NOT_RUNNING_SETUP 1006u /* /d: names a file that is not the running setup */
#define KEL_RESULT_NOT_FOUND 1168u         /* the setup has no payload section */
#define KEL_RESULT_CANCELLED 1223u         /* the progress callback asked to stop, or KelCancel */
#define KEL_RESULT_ALREADY_RUNNING 1618u   /* KelInstallPayload: another run of the product's setup holds
                                              its lock */
#define KEL_RESULT_PLATFORM_UNSUPPORTED 1633u /* KelInstallPayload: the package is for another
                                                 architecture (its "platform" part) */
#define KEL_RESULT_OLD_WIN_VERSION 1150u   /* KelInstallPayload: the package needs a newer Windows */
#define KEL_RESULT_CANT_RESOLVE_FILENAME 1921u /* a link or junction stands where the installation
                                                  writes, which it never follows */

/* "ERROR_INVALID_DATA" for 13, and so on for every code the SDK returns or
   passes on; NULL for a code it does not know. */
const char* KEL_SDK_API KelResultName(KelResult result);

/* ---- The command line ------------------------------------------------------- */

/* Room for a path option's value, terminator included: a /d:, /target: or
   /log: value holds at most KEL_PATH_CHARS - 1 (1,023) characters; a longer
   one is 87 and leaves its field empty. The paths the payload's calls take
   and give (KelJoinItemPath, KelExtractItem) have no such limit: they are
   as long as the caller's buffer, up to the system's 32,767 characters. On
   Windows a path longer than MAX_PATH (260) needs the \\?\ prefix (or a
   long-path-aware process), as for any Win32 call. */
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
  KelU32 StructSize;                  /* set by the caller (KEL_INIT_STRUCT) */
  KelChar SetupPath[KEL_PATH_CHARS];  /* /d:, empty when none */
  KelChar TargetPath[KEL_PATH_CHARS]; /* /target: or /D=, absolute, without trailing separators */
  KelChar LogPath[KEL_PATH_CHARS];    /* /log:, empty when none */
  KelBool HasExitCode;                /* /exitcode: was given */
  KelU32 ExitCode;
  KelBool Quiet;                      /* /quiet or /S */
  KelBool Help;                       /* /? or /help */
} KelCommandLine;

/* Fills *options (empty for a null line). 87 for a StructSize too small
   (nothing written), for an empty or malformed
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
  KelU32 StructSize;    /* set by the caller (KEL_INIT_STRUCT) */
  const char* Path;     /* UTF-8, '/' separated, relative, NUL-terminated; checked
                           safe (no "..", no absolute path); valid until the
                           payload is closed */
  KelU64 Size;          /* bytes; 0 for a folder */
  KelU64 Id;            /* the archive entry's id; 0 for a folder */
  KelU64 LastWriteTime; /* FILETIME (100 ns since 1601, UTC); 0 for a folder */
  KelU32 Attributes;    /* FILE_ATTRIBUTE_* bits; 0x10 marks a folder */
  KelBool IsFolder;
  KelU32 Index;         /* position among the items, from 0 (parts are none) */
  KelBool HasSha256;    /* a file of a package whose manifest names its hash
                           (packages built before hashes have none) */
  unsigned char Sha256[32]; /* the SHA-256 of the file's bytes when HasSha256 */
} KelItem;

typedef struct KelPayloadInfo {
  KelU32 StructSize; /* set by the caller (KEL_INIT_STRUCT) */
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
   path, a part's entry that is not the one it names, or an archive header
   whose reserved fields are not zero; 183 two items whose names differ only
   in case (one file on Windows); 23 a part whose bytes differ from its
   SHA-256; 30 or 38 a damaged or cut stream; 8 memory short; the system's
   code when its SHA-256 cannot be bound.
   On failure *payload is NULL. */
KelResult KEL_SDK_API KelOpenPayload(const KelChar* setupPath, KelPayload** payload);

/* Releases everything the payload holds; NULL does nothing. */
void KEL_SDK_API KelClosePayload(KelPayload* payload);

/* A package's parts are signed descriptions of the setup that kelpack
   build puts beside the payload (for example "platform"): each is read
   whole, and checked against its SHA-256, by KelOpenPayload, before the
   first item, and none is ever an item (KelNextItem, the counts and the
   progress events pass them over). A part's name is 1 to 32 characters of
   a-z, 0-9 and '-'. The bytes of the part `name` (NUL-terminated): *data,
   valid until the payload is closed, and *size. 0; 2
   (KEL_RESULT_FILE_NOT_FOUND) when the package has no part of that name
   (every package built without parts); 87 null arguments. Since SDK 1.1. */
KelResult KEL_SDK_API KelGetPackagePart(const KelPayload* payload, const char* name, const unsigned char** data,
                                        KelU32* size);

/* The payload's counts. 87 for NULL arguments or a StructSize too small. */
KelResult KEL_SDK_API KelGetPayloadInfo(const KelPayload* payload, KelPayloadInfo* info);

/* The next item, into *item. A file's archive entry is read here and checked
   to be the one the manifest names, with its size and its reserved fields
   zero (13 when not); a file
   before it that was neither extracted nor skipped is skipped first. 259
   (KEL_RESULT_NO_MORE_ITEMS) after the last item, once the archive is seen
   to end there (13 when another entry follows, 30 when the stream does not
   decode to its end); 87 for a StructSize too
   small; 1223 once KelCancel was called. Once an extraction, a skip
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
   goes; 1223 cancelled (the callback or KelCancel); the system's or the
   reader's code otherwise. An item is extracted or skipped once. The
   destination may be longer than KEL_PATH_CHARS (see there). */
KelResult KEL_SDK_API KelExtractItem(KelPayload* payload, const KelChar* destination);

/* Passes over the current file's data without writing it (a folder: nothing
   to do), without checking its hash. Progress and cancel as for an
   extraction. */
KelResult KEL_SDK_API KelSkipItem(KelPayload* payload);

/* ---- The whole payload at once ------------------------------------------------ */

/* What KelInstallPayload is given. */
typedef struct KelInstallOptions {
  KelU32 StructSize;      /* set by the caller (KEL_INIT_STRUCT) */
  KelU32 Flags;           /* none yet: 0 (another value is 87, so that a flag of a newer
                             SDK is never passed over unseen) */
  const KelChar* LogPath; /* the installation's own log, written anew as the default
                             engine writes its /log: (NULL: none) */
} KelInstallOptions;

/* Installs the whole payload into the folder `target` (absolute, without a
   separator at its end, as KelCommandLine.TargetPath holds it) as the
   default engine installs it, with the same code: every item is written
   first into a new folder beside the target (<target>.kel-staging), each
   file checked against its manifest line and its SHA-256 as it is decoded,
   and only once every item stands whole is it moved into the target (an
   earlier file at its place first aside, into <target>.kel-previous, and
   deleted once all is in). Each change is written to a journal beside the
   target (<target>.kel-journal) before it is made, so that a failure or a
   stop at any point, or a process that dies half-way, leaves the target as
   it was: this run undoes what it did, and the next installation into that
   target (by this engine or another on the SDK, or the default engine)
   finishes what a dead run left. Nothing is registered and no uninstaller
   is written: the engine owns what it installed. The package is refused,
   before anything is written, for what the default engine refuses: items
   that are one name on Windows (183) or where a file holds another (13), a
   platform part for another system (1633, 1150).

   The payload must be as KelOpenPayload (or KelVerifyPayload) left it, with
   no item handed out: the call reads the package anew through a hold of its
   own on the same running setup, and the walk of `payload` is over when it
   returns (KelNextItem: 259 after a success, the failure after one).
   Progress goes to the payload's callback as the items are staged
   (ITEM_START, DATA, ITEM_DONE for each, in order; the item's
   LastWriteTime reads 0 there, since the installation reads the entries
   through its own hold): a stop there or a
   KelCancel, from any thread, is taken at the next chunk or item, up to the
   last ITEM_DONE, before the commit begins; then the call returns 1223 and
   nothing is left. KelGetFailure names the item being staged when the
   failure came (none for one of the commit). `options` may be NULL.

   0; 87 null arguments, a relative or empty target or one that ends in a
   separator, a StructSize too small,
   unknown Flags, or a payload already walked; 206 a path that does not fit;
   1223 cancelled; 13, 23, 30, 38 a damaged package (nothing written to the
   target); 183, 1618, 1633, 1150, 1921 as listed above; 32 another run works
   on the target; the log's open or the system's code otherwise. Since SDK
   1.2. */
KelResult KEL_SDK_API KelInstallPayload(KelPayload* payload, const KelChar* target,
                                        const KelInstallOptions* options);

/* For an engine that writes on its own: decodes the whole payload and checks
   every file against its manifest line and its SHA-256, and that the archive
   ends after the last, before the engine writes anything. On 0 the payload
   stands again before its first item, to be walked (KelNextItem,
   KelExtractItem) or installed (KelInstallPayload); the setup stays held
   throughout, so the bytes walked are the bytes checked. Each item gives the
   progress events of a skip (KelSkipItem), which can stop it.
   0; 87 a null payload or one with an item already handed out; 13, 23, 30,
   38 a damaged package (KelGetFailure names the item); 1223 cancelled; 8.
   A failure ends the walk as any failure does. Since SDK 1.2. */
KelResult KEL_SDK_API KelVerifyPayload(KelPayload* payload);

/* ---- Progress, cancel, the log and the failure -------------------------------- */

/* Threads. A payload belongs to one thread at a time: the SDK starts no
   thread, and its callbacks run on the thread that made the call they come
   from (KelExtractItem, KelSkipItem, KelNextItem when it skips a file),
   before that call returns; a callback must not call the SDK on the same
   payload. KelCancel is the one call another thread may make at any time
   while the payload is open. Different payloads may be used on different
   threads at once. */

/* KelProgress.Event: each item that is extracted or skipped gives one
   ITEM_START, a DATA after each decoded chunk (at most 64 KiB) of a file's
   bytes, and one ITEM_DONE when it is complete, so a folder and an empty file
   give a START and a DONE and no DATA. A file skipped by KelNextItem because
   it was neither extracted nor skipped gives the same events. */
#define KEL_PROGRESS_ITEM_START 1u
#define KEL_PROGRESS_DATA 2u
#define KEL_PROGRESS_ITEM_DONE 3u

typedef struct KelProgress {
  KelU32 StructSize;    /* set by the library: the size it fills */
  KelU32 Event;         /* KEL_PROGRESS_* */
  const KelItem* Item;  /* the item being extracted or skipped */
  KelU64 ItemBytes;     /* of it done so far */
  KelU64 PayloadBytes;  /* of every file done so far, skipped ones included */
  KelU64 TotalBytes;    /* of every file of the payload */
} KelProgress;

/* Called for each event above. Return nonzero to go on, 0 to stop: the
   operation then ends with 1223 (KEL_RESULT_CANCELLED) and leaves nothing of
   the file (a folder made before its ITEM_DONE is kept). Stopping ends the
   walk as a failure does: every later call returns 1223. */
typedef int(KEL_SDK_CALLBACK* KelProgressCallback)(void* context, const KelProgress* progress);

/* Sets (or, with NULL, removes) the payload's progress callback. 87 for a
   NULL payload. */
KelResult KEL_SDK_API KelSetProgressCallback(KelPayload* payload, KelProgressCallback callback,
                                             void* context);

/* Asks the payload's work to stop, from any thread (a window's thread, a
   console's Ctrl+C handler): the extraction or skip under way ends with 1223
   at its next chunk, leaving nothing of its file, and every later call on
   the payload returns 1223. It only sets a flag, so it returns at once and
   may be called any number of times; the payload must stay open until the
   thread that calls it is done with it. 87 for NULL. */
KelResult KEL_SDK_API KelCancel(KelPayload* payload);

/* The log hook: receives each line the SDK writes about its work, as UTF-16
   without a line end, valid during the call: the payload opened (the setup,
   its counts), each item extracted or skipped, and each failure with its
   code's name, the item's path and the archive offset; for KelInstallPayload
   its start, each item staged and its end (the installation's own lines go
   to KelInstallOptions.LogPath). The hook is one for
   the process; set it before the first call it should see (KelOpenPayload
   logs too) and not while another thread uses the SDK. It runs on the
   thread of the call that logs. NULL removes it. */
typedef void(KEL_SDK_CALLBACK* KelLogCallback)(void* context, const KelChar* line);
void KEL_SDK_API KelSetLogCallback(KelLogCallback callback, void* context);

/* What the last failed call on a payload failed on. */
typedef struct KelFailure {
  KelU32 StructSize;       /* set by the caller (KEL_INIT_STRUCT) */
  KelResult Result;        /* the code that call returned; 0 when none failed */
  KelBool HasItem;         /* the failure belongs to an item */
  KelU32 ItemIndex;        /* its position in the manifest, when HasItem */
  const char* ItemPath;    /* its manifest path (UTF-8, as KelItem.Path), or NULL;
                              valid until the payload is closed */
  KelU64 EntryOffset;      /* where its entry begins in the archive's decoded stream
                              (a folder's: where the stream stood) */
  KelU64 StreamOffset;     /* how far the decoded stream had been read at the failure */
} KelFailure;

/* Fills *failure with the last failure of a call on the payload (a walk
   ended by a damaged package, a cancel, a refused destination); a later call
   that returns the walk's failure again keeps what it names. A failure that
   no item had a part in (an argument refused, a cancel between items) has
   HasItem 0. The two
   offsets count bytes of the archive's decoded stream (the entries, each a
   64-byte header and its data) from the start of its first entry, the
   manifest's; 0 when the failure came before the stream was read. 87 for NULL arguments or a
   StructSize too small. */
KelResult KEL_SDK_API KelGetFailure(const KelPayload* payload, KelFailure* failure);

#if defined(__cplusplus)
}
#endif

#endif /* KEL_ENGINE_SDK_H */
