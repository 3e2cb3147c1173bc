# The packager's whole flow through the kelpack program: build (twice, same
# bytes, and the same from kelpack.exe under Wine, a payload without write
# bits included), verify, inspect --json, the archive commands on a section,
# files --json alike from both builds and extract refusing a planted link
# under Wine, tag in all forms, refusals with one error line and no output,
# and signing with a throw-away certificate followed by tagging, after which
# the signature still verifies, and is judged altered once a byte changes.
#   cmake -DKELPACK=... -DLOADERS=a;b -DENGINES=a;b -DPAYLOAD=... -DWORK=...
#         [-DWIN_KELPACK=kelpack.exe -DWINE_RUN=scripts/wine-run] -P kelpack_flow.cmake
cmake_minimum_required(VERSION 3.25)

function(pick out)
  foreach(candidate IN LISTS ARGN)
    if(EXISTS "${candidate}")
      set(${out} "${candidate}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

pick(loader ${LOADERS})
pick(engine ${ENGINES})
if(loader STREQUAL "" OR engine STREQUAL "")
  message("SKIPPED: no loader (${LOADERS}) or no engine (${ENGINES}); build the windows configuration")
  return()
endif()
message(STATUS "loader ${loader}, engine ${engine}")

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# Runs kelpack; the exit status, standard output and error land in the
# given variable prefix.
function(kelpack prefix)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=1700000000 ${KELPACK} ${ARGN}
    WORKING_DIRECTORY "${WORK}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${prefix}_rc "${rc}" PARENT_SCOPE)
  set(${prefix}_out "${out}" PARENT_SCOPE)
  set(${prefix}_err "${err}" PARENT_SCOPE)
endfunction()

function(expect_ok prefix what)
  if(NOT "${${prefix}_rc}" STREQUAL "0")
    message(FATAL_ERROR "${what}: exit ${${prefix}_rc}\n${${prefix}_out}\n${${prefix}_err}")
  endif()
endfunction()

# Exit 1 and exactly one line on standard error that says `says`; `absent`
# must not exist afterwards.
function(expect_refused prefix what says absent)
  if(NOT "${${prefix}_rc}" STREQUAL "1")
    message(FATAL_ERROR "${what}: exit ${${prefix}_rc}, expected 1\n${${prefix}_err}")
  endif()
  string(REGEX MATCHALL "\n" breaks "${${prefix}_err}")
  list(LENGTH breaks lines)
  if(NOT lines EQUAL 1 OR NOT "${${prefix}_err}" MATCHES "^kelpack: ")
    message(FATAL_ERROR "${what}: not one error line:\n${${prefix}_err}")
  endif()
  string(FIND "${${prefix}_err}" "${says}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${what}: the error does not say '${says}':\n${${prefix}_err}")
  endif()
  if(NOT "${absent}" STREQUAL "" AND EXISTS "${WORK}/${absent}")
    message(FATAL_ERROR "${what}: ${absent} was left behind")
  endif()
endfunction()

set(build_args --engine "${engine}" --loader "${loader}" --no-progress
  --product-name "Flow Demo" --arguments "/quiet" --web-site "https://example.org/")

kelpack(b1 build -o setup.exe ${build_args} "${PAYLOAD}")
expect_ok(b1 "build")
kelpack(b2 build -o again.exe ${build_args} "${PAYLOAD}")
expect_ok(b2 "second build")
file(SHA256 "${WORK}/setup.exe" h1)
file(SHA256 "${WORK}/again.exe" h2)
if(NOT h1 STREQUAL h2)
  message(FATAL_ERROR "two builds of the same inputs differ")
endif()

# A copy of the payload whose readme.txt and docs folder have no write bit:
# the file is read-only in both builds, the folder in neither.
set(locked "${WORK}/locked-payload")
file(COPY "${PAYLOAD}/" DESTINATION "${locked}")
file(CHMOD "${locked}/readme.txt" PERMISSIONS OWNER_READ GROUP_READ WORLD_READ)
file(CHMOD "${locked}/docs" PERMISSIONS OWNER_READ OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
kelpack(b3 build -o locked.exe ${build_args} "${locked}")
expect_ok(b3 "build of the payload without write bits")
kelpack(i4 inspect --json locked.exe)
# docs/guide.txt is entry 1, readme.txt entry 2.
string(JSON guide_attr GET "${i4_out}" kelarch entries 1 attributes)
string(JSON readme_attr GET "${i4_out}" kelarch entries 2 attributes)
if(NOT guide_attr STREQUAL "0" OR NOT readme_attr STREQUAL "1")
  message(FATAL_ERROR "without write bits: guide.txt ${guide_attr}, readme.txt ${readme_attr}; "
    "expected 0 and 1 (read-only)")
endif()
kelpack(x2 archive extract --section .kelarch --id 0xFFFFFFFFFFFF0001 -o locked-manifest.txt locked.exe)
expect_ok(x2 "extract the manifest")
file(READ "${WORK}/locked-manifest.txt" manifest)
if(NOT manifest MATCHES "\t0x00000010\tdocs\n" OR NOT manifest MATCHES "\t0x00000001\t[0-9a-f]+\treadme.txt\n")
  message(FATAL_ERROR "the manifest of the payload without write bits:\n${manifest}")
endif()

# The Windows build of kelpack, under Wine, builds OUTPUT from FOLDER with the
# same arguments (host paths reach it through drive Z:) and must make the
# bytes of HOST, the host's package.
function(expect_windows_build output host folder)
  if(NOT WIN_KELPACK OR NOT EXISTS "${WIN_KELPACK}" OR NOT WINE_RUN)
    return()
  endif()
  set(win_args)
  foreach(arg IN LISTS ARGN)
    if(IS_ABSOLUTE "${arg}" AND EXISTS "${arg}")
      set(arg "Z:${arg}")
    endif()
    list(APPEND win_args "${arg}")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=1700000000
      ${WINE_RUN} ${WIN_KELPACK} build -o "Z:${WORK}/${output}" ${win_args} "Z:${folder}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "kelpack.exe build of ${folder} under Wine: exit ${rc}\n${out}\n${err}")
  endif()
  file(SHA256 "${WORK}/${output}" hw)
  file(SHA256 "${WORK}/${host}" hh)
  if(NOT hw STREQUAL hh)
    message(FATAL_ERROR "kelpack.exe under Wine and kelpack on the host built different packages (${host})")
  endif()
endfunction()
expect_windows_build(windows.exe setup.exe "${PAYLOAD}" ${build_args})
# From the folder without write bits too: the same read-only bits on both.
expect_windows_build(windows-locked.exe locked.exe "${locked}" ${build_args})
# Writable again, so that a user who is not root can remove the folder.
file(CHMOD "${locked}/docs" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
  GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

kelpack(v verify setup.exe)
expect_ok(v "verify")

kelpack(i inspect --json setup.exe)
expect_ok(i "inspect --json")
string(JSON verdict GET "${i_out}" verdict)
string(JSON arguments GET "${i_out}" versionStrings Arguments text)
string(JSON site GET "${i_out}" versionStrings WebSite text)
string(JSON engine_id GET "${i_out}" kelstub entries 0 id)
string(JSON engine_attr GET "${i_out}" kelstub entries 0 attributes)
string(JSON manifest_id GET "${i_out}" kelarch entries 0 id)
string(JSON entries LENGTH "${i_out}" kelarch entries)
string(JSON arch_code GET "${i_out}" kelarch packageCode)
string(JSON string_code GET "${i_out}" versionStrings PackageCode text)
foreach(pair "verdict=valid" "arguments=/quiet" "site=https://example.org/"
    "engine_id=0xFFFFFFFFFFFF000F" "engine_attr=5" "manifest_id=0xFFFFFFFFFFFF0001" "entries=3")
  string(REPLACE "=" ";" kv "${pair}")
  list(GET kv 0 k)
  list(GET kv 1 v)
  if(NOT "${${k}}" STREQUAL "${v}")
    message(FATAL_ERROR "inspect: ${k} is '${${k}}', expected '${v}'")
  endif()
endforeach()
if(NOT arch_code STREQUAL string_code)
  message(FATAL_ERROR "inspect: .kelarch PackageCode ${arch_code} != version string ${string_code}")
endif()

# The archive commands reach the sections of a package.
kelpack(l archive list --section .kelarch setup.exe)
expect_ok(l "archive list --section")
string(FIND "${l_out}" "0xFFFFFFFFFFFF0001" at)
if(at LESS 0)
  message(FATAL_ERROR "archive list: no manifest entry:\n${l_out}")
endif()
kelpack(t archive test --section .kelstub setup.exe)
expect_ok(t "archive test --section")
# docs/guide.txt sorts before readme.txt: it is entry 1.
kelpack(x archive extract --section .kelarch --id 1 -o guide.txt setup.exe)
expect_ok(x "archive extract --section")
file(SHA256 "${WORK}/guide.txt" got)
file(SHA256 "${PAYLOAD}/docs/guide.txt" want)
if(NOT got STREQUAL want)
  message(FATAL_ERROR "extract: docs/guide.txt differs")
endif()

# Each form, as the option or the text chooses it, and the text inspect
# shows: what the Loader reads (an 8-bit text in the ANSI code page, 1252 on
# the host).
foreach(case "/campaign:7||8-bit|/campaign:7" "dé||8-bit UTF-8|dé"
    "dé|--ansi|8-bit|dÃ©" "dé|--utf8-bom|8-bit UTF-8|dé")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 text)
  list(GET case 1 option)
  list(GET case 2 want_form)
  list(GET case 3 want_text)
  kelpack(t0 tag setup.exe --trailer "${text}" ${option})
  expect_ok(t0 "tag '${text}' ${option}")
  kelpack(i0 inspect --json setup.exe)
  string(JSON form GET "${i0_out}" trailer form)
  string(JSON shown GET "${i0_out}" trailer text)
  if(NOT form STREQUAL want_form OR NOT shown STREQUAL want_text)
    message(FATAL_ERROR "tag '${text}' ${option}: ${form} '${shown}', expected ${want_form} '${want_text}'")
  endif()
endforeach()
kelpack(i0 inspect setup.exe)
if(NOT i0_out MATCHES "\ntrailer: 8-bit UTF-8 at 0x[0-9A-F]+: dé\n")
  message(FATAL_ERROR "inspect shows the trailer as:\n${i0_out}")
endif()

# The payload by path: both builds list it alike, and kelpack.exe under Wine
# refuses a link planted in the folder it extracts to.
kelpack(f files --json setup.exe)
expect_ok(f "files --json")
if(WIN_KELPACK AND EXISTS "${WIN_KELPACK}" AND WINE_RUN)
  execute_process(COMMAND ${WINE_RUN} ${WIN_KELPACK} files --json "Z:${WORK}/setup.exe"
    RESULT_VARIABLE rc OUTPUT_VARIABLE wf ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT wf STREQUAL f_out)
    message(FATAL_ERROR "kelpack.exe files --json under Wine: exit ${rc}, differs from the host's:\n${wf}\n${err}")
  endif()
  file(MAKE_DIRECTORY "${WORK}/linked" "${WORK}/elsewhere")
  file(CREATE_LINK "${WORK}/elsewhere" "${WORK}/linked/docs" SYMBOLIC)
  execute_process(COMMAND ${WINE_RUN} ${WIN_KELPACK} extract "Z:${WORK}/setup.exe" -o "Z:${WORK}/linked"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(GLOB through "${WORK}/elsewhere/*")
  if(NOT rc EQUAL 1 OR NOT err MATCHES "docs: is a symbolic link or junction" OR through)
    message(FATAL_ERROR "kelpack.exe extract through a planted link: exit ${rc}\n${err}\n${through}")
  endif()
endif()

# Tags of both forms, the second replacing the first.
kelpack(t1 tag setup.exe --trailer "/campaign:7")
expect_ok(t1 "tag")
kelpack(t2 tag setup.exe --trailer "/campaign:8" --utf16)
expect_ok(t2 "tag --utf16")
kelpack(i2 inspect --json setup.exe)
string(JSON form GET "${i2_out}" trailer form)
string(JSON text GET "${i2_out}" trailer text)
if(NOT form STREQUAL "UTF-16LE" OR NOT text STREQUAL "/campaign:8")
  message(FATAL_ERROR "tag: trailer is ${form} '${text}'")
endif()
kelpack(v2 verify setup.exe)
expect_ok(v2 "verify after tag")

# Refusals.
kelpack(r1 tag setup.exe --trailer "a<|b")
expect_refused(r1 "tag with the opener" "<|" "")
kelpack(r2 build -o bad.exe --engine "${engine}" --loader "${PAYLOAD}/readme.txt" "${PAYLOAD}")
expect_refused(r2 "build from a text file" "not a PE image" "bad.exe")
# A text past its 64-character slot takes a version resource built anew; a
# version that is not one is a usage error naming the option.
string(REPEAT "x" 130 long)
get_filename_component(icon "${PAYLOAD}/../../icons/three-images.ico" ABSOLUTE)
set(long_args --company-name "${long}" --file-version 2.3.4 --execution-level asInvoker
  --icon "${icon}")
kelpack(r3 build -o long.exe ${build_args} ${long_args} "${PAYLOAD}")
expect_ok(r3 "build with a long name")
# Resources built anew are the same bytes from kelpack.exe under Wine.
expect_windows_build(windows-long.exe long.exe "${PAYLOAD}" ${build_args} ${long_args})
kelpack(r3v verify long.exe)
expect_ok(r3v "verify the package with a long name")
kelpack(r3i inspect --json long.exe)
string(JSON company GET "${r3i_out}" versionStrings CompanyName text)
string(JSON level GET "${r3i_out}" executionLevel)
string(JSON fileVersion GET "${r3i_out}" fixedVersions file)
if(NOT company STREQUAL long OR NOT level STREQUAL "asInvoker" OR NOT fileVersion STREQUAL "2.3.4.0")
  message(FATAL_ERROR "inspect: CompanyName '${company}', level '${level}', file version '${fileVersion}'")
endif()
kelpack(r5 build -o bad.exe ${build_args} --product-version "1.2 beta" "${PAYLOAD}")
if(NOT r5_rc STREQUAL "2" OR NOT r5_err MATCHES "--product-version: not a version" OR EXISTS "${WORK}/bad.exe")
  message(FATAL_ERROR "a bad version: exit ${r5_rc}\n${r5_err}")
endif()
kelpack(r4 verify "${PAYLOAD}/readme.txt")
expect_refused(r4 "verify a text file" "not a PE image" "")
# A code that is no GUID is a usage error naming the option; an empty
# --package-code is one too, not "generate" (an empty argument does not
# survive a function's ARGN, hence the direct call).
kelpack(r5 build -o bad.exe ${build_args} --product-code nope "${PAYLOAD}")
execute_process(COMMAND ${KELPACK} build -o bad.exe ${build_args} --package-code "" "${PAYLOAD}"
  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE r6_rc OUTPUT_VARIABLE r6_out ERROR_VARIABLE r6_err)
foreach(case "r5|--product-code" "r6|--package-code")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 p)
  list(GET case 1 option)
  if(NOT ${p}_rc EQUAL 2 OR NOT ${p}_err MATCHES "^kelpack: ${option}: not a GUID in braces"
      OR EXISTS "${WORK}/bad.exe")
    message(FATAL_ERROR "build with a bad ${option}: exit ${${p}_rc}\n${${p}_err}")
  endif()
endforeach()
file(GLOB leftovers "${WORK}/*.tmp")
if(leftovers)
  message(FATAL_ERROR "temporary files left: ${leftovers}")
endif()

# Signing, then tagging the signed package.
find_program(OSSLSIGNCODE osslsigncode)
find_program(OPENSSL openssl)
if(NOT OSSLSIGNCODE OR NOT OPENSSL)
  message(FATAL_ERROR "osslsigncode and openssl are needed (scripts/bootstrap installs them)")
endif()
function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what}: exit ${rc}\n${out}\n${err}")
  endif()
endfunction()
run("certificate" ${OPENSSL} req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem
  -days 2 -subj /CN=kel-flow-test)
run("sign" ${OSSLSIGNCODE} sign -certs cert.pem -key key.pem -in again.exe -out signed.exe)
kelpack(s1 tag signed.exe --trailer "/campaign:signed")
expect_ok(s1 "tag a signed package")
run("verify the signature after tagging" ${OSSLSIGNCODE} verify -CAfile cert.pem signed.exe)
kelpack(s2 tag signed.exe --trailer "/again" --utf8-bom)
expect_ok(s2 "re-tag a signed package")
run("verify the signature after re-tagging" ${OSSLSIGNCODE} verify -CAfile cert.pem signed.exe)
kelpack(s3 verify signed.exe)
expect_ok(s3 "kelpack verify of the signed, tagged package")
kelpack(i3 inspect --json signed.exe)
string(JSON text GET "${i3_out}" trailer text)
string(JSON signed GET "${i3_out}" signed)
if(NOT text STREQUAL "/again" OR NOT signed)
  message(FATAL_ERROR "signed package: trailer '${text}', signed ${signed}")
endif()

# The signature judged: intact names its signer, a byte changed after
# signing is altered where osslsigncode says MISMATCH, unsigned is said so;
# --ca chains to the test certificate and to no other; and kelpack.exe under
# Wine judges the same two packages alike.
set(signer "signature intact (SHA-256), signed by CN=kel-flow-test, issued by CN=kel-flow-test")
string(FIND "${s3_out}" "${signer}" at)
string(JSON state GET "${i3_out}" signature state)
string(JSON subject GET "${i3_out}" signature subject)
if(at LESS 0 OR NOT state STREQUAL "intact" OR NOT subject STREQUAL "CN=kel-flow-test")
  message(FATAL_ERROR "signed package: verify says\n${s3_out}\ninspect's signature is ${state}, ${subject}")
endif()
kelpack(u1 verify again.exe)
expect_ok(u1 "verify of the unsigned package")
if(NOT u1_out MATCHES "signature none: the package is not signed")
  message(FATAL_ERROR "unsigned package: verify says\n${u1_out}")
endif()
kelpack(c1 verify --ca cert.pem signed.exe)
expect_ok(c1 "verify --ca with the signer's own certificate")
run("another certificate" ${OPENSSL} req -x509 -newkey rsa:2048 -nodes -keyout other-key.pem
  -out other.pem -days 2 -subj /CN=kel-flow-other)
kelpack(c2 verify --ca other.pem signed.exe)
if(NOT c2_rc EQUAL 1 OR NOT c2_err MATCHES "the signer is not trusted by other.pem"
   OR c2_out MATCHES "valid package")
  message(FATAL_ERROR "verify --ca with an unrelated certificate: exit ${c2_rc}\n${c2_out}\n${c2_err}")
endif()
# A signer issued by a CA: trusted through the CA's certificate, not through
# its own, which chains to nothing trusted; osslsigncode agrees with both.
run("a CA" ${OPENSSL} req -x509 -newkey rsa:2048 -nodes -keyout ca-key.pem -out ca.pem -days 2
  -subj /CN=kel-flow-ca)
run("a signer's request" ${OPENSSL} req -newkey rsa:2048 -nodes -keyout leaf-key.pem -out leaf.csr
  -subj /CN=kel-flow-leaf)
run("the signer's certificate" ${OPENSSL} x509 -req -in leaf.csr -CA ca.pem -CAkey ca-key.pem
  -set_serial 7 -days 2 -out leaf.pem)
file(REMOVE "${WORK}/chained.exe")
run("sign with the issued certificate" ${OSSLSIGNCODE} sign -certs leaf.pem -key leaf-key.pem
  -in again.exe -out chained.exe)
run("osslsigncode verify against the CA" ${OSSLSIGNCODE} verify -CAfile ca.pem chained.exe)
kelpack(c3 verify --ca ca.pem chained.exe)
expect_ok(c3 "verify --ca with the signer's CA")
if(NOT c3_out MATCHES "signed by CN=kel-flow-leaf, issued by CN=kel-flow-ca"
   OR NOT c3_out MATCHES "the signer chains to a certificate of ca.pem")
  message(FATAL_ERROR "verify --ca ca.pem chained.exe says\n${c3_out}")
endif()
kelpack(c4 verify --ca leaf.pem chained.exe)
execute_process(COMMAND ${OSSLSIGNCODE} verify -CAfile leaf.pem chained.exe WORKING_DIRECTORY "${WORK}"
  RESULT_VARIABLE orc OUTPUT_QUIET ERROR_QUIET)
if(NOT c4_rc EQUAL 1 OR NOT c4_err MATCHES "the signer is not trusted by leaf.pem" OR orc EQUAL 0)
  message(FATAL_ERROR "verify --ca with the signer's own issued certificate: exit ${c4_rc}\n${c4_err}\nosslsigncode exit ${orc}")
endif()
kelpack(c5 verify --ca leaf.csr chained.exe)
if(NOT c5_rc EQUAL 1 OR NOT c5_err MATCHES "leaf.csr: no certificates read from it")
  message(FATAL_ERROR "verify --ca with a file of no certificate: exit ${c5_rc}\n${c5_err}")
endif()
file(COPY_FILE "${WORK}/signed.exe" "${WORK}/altered.exe")
# One byte of the DOS stub's text: nothing but the signature notices it.
execute_process(COMMAND sh -c "printf X | dd of=altered.exe bs=1 seek=80 conv=notrunc 2>/dev/null"
  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc)
kelpack(a1 verify altered.exe)
execute_process(COMMAND ${OSSLSIGNCODE} verify -CAfile cert.pem altered.exe WORKING_DIRECTORY "${WORK}"
  RESULT_VARIABLE orc OUTPUT_VARIABLE oout ERROR_VARIABLE oerr)
if(NOT a1_rc EQUAL 1 OR NOT a1_err MATCHES "Signature at file offset 0x[0-9A-F]+: the image's SHA-256 digest is [0-9a-f]+, the signature of CN=kel-flow-test states [0-9a-f]+: the package was changed after it was signed"
   OR orc EQUAL 0 OR NOT "${oout}${oerr}" MATCHES "MISMATCH")
  message(FATAL_ERROR "altered package: kelpack exit ${a1_rc}\n${a1_err}\nosslsigncode exit ${orc}\n${oout}${oerr}")
endif()
# The digest inside the signature rewritten to the altered image's: the
# signature no longer holds, and names nobody.
find_program(PYTHON3 python3 REQUIRED)
run("forge" ${PYTHON3} "${CMAKE_CURRENT_LIST_DIR}/forge_signed_digest.py" signed.exe forged.exe)
kelpack(g1 verify forged.exe)
execute_process(COMMAND ${OSSLSIGNCODE} verify -CAfile cert.pem forged.exe WORKING_DIRECTORY "${WORK}"
  RESULT_VARIABLE orc OUTPUT_VARIABLE oout ERROR_VARIABLE oerr)
if(NOT g1_rc EQUAL 1 OR NOT g1_err MATCHES "Signature at file offset 0x[0-9A-F]+: the signature does not hold"
   OR g1_err MATCHES "kel-flow-test" OR orc EQUAL 0)
  message(FATAL_ERROR "forged digest: kelpack exit ${g1_rc}\n${g1_err}\nosslsigncode exit ${orc}\n${oout}${oerr}")
endif()
if(WIN_KELPACK AND EXISTS "${WIN_KELPACK}" AND WINE_RUN)
  # Wine's crypt32 leaves the messageDigest attribute unchecked: kelpack.exe
  # must check it itself.
  execute_process(COMMAND ${WINE_RUN} ${WIN_KELPACK} verify "Z:${WORK}/forged.exe"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 1 OR NOT err MATCHES "the signature does not hold")
    message(FATAL_ERROR "kelpack.exe verify of the forged package under Wine: exit ${rc}\n${out}\n${err}")
  endif()
  execute_process(COMMAND ${WINE_RUN} ${WIN_KELPACK} verify "Z:${WORK}/signed.exe"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${out}" "${signer}" at)
  if(NOT rc EQUAL 0 OR at LESS 0)
    message(FATAL_ERROR "kelpack.exe verify of the signed package under Wine: exit ${rc}\n${out}\n${err}")
  endif()
  # The same chains through crypt32.
  foreach(ca_case "ca.pem;chained.exe;0;the signer chains to a certificate of"
                  "cert.pem;signed.exe;0;the signer chains to a certificate of"
                  "leaf.pem;chained.exe;1;the signer is not trusted by"
                  "other.pem;signed.exe;1;the signer is not trusted by"
                  "leaf.csr;chained.exe;1;no certificates read from it")
    list(GET ca_case 0 ca_file)
    list(GET ca_case 1 package)
    list(GET ca_case 2 expected)
    list(GET ca_case 3 says)
    execute_process(COMMAND ${WINE_RUN} ${WIN_KELPACK} verify --ca "Z:${WORK}/${ca_file}"
      "Z:${WORK}/${package}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL expected OR NOT "${out}${err}" MATCHES "${says}")
      message(FATAL_ERROR "kelpack.exe verify --ca ${ca_file} ${package} under Wine: exit ${rc}\n${out}\n${err}")
    endif()
  endforeach()
  execute_process(COMMAND ${WINE_RUN} ${WIN_KELPACK} verify "Z:${WORK}/altered.exe"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 1 OR NOT err MATCHES "the package was changed after it was signed")
    message(FATAL_ERROR "kelpack.exe verify of the altered package under Wine: exit ${rc}\n${out}\n${err}")
  endif()
endif()
message(STATUS "kelpack flow: all steps passed")
