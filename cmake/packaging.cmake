# The README with the pages and pictures it links (docs/) and the LICENSE it links, in
# <prefix>/share/doc/quillmont, so that its links work where it is installed.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION share/doc/quillmont)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION share/doc/quillmont/docs)

# Manual pages: quill(1) and one page for each command, quill-info(1), quill-render(1) and
# quill-check(1). NAME, SYNOPSIS, DESCRIPTION and OPTIONS are made from the --help texts by
# help2man (Debian package help2man), so that they never drift from the program; EXIT STATUS,
# ENVIRONMENT, FILES, EXAMPLES and SEE ALSO come from packaging/man/ (common.h2m and the page's
# own). They are installed into <prefix>/share/man/man1. Without help2man, or when
# cross-compiling (the built quill cannot run here), there are none; the Debian package
# (scripts/package.sh) requires them, and the man_pages test checks their sections.
# The Debian package itself is assembled by scripts/package.sh from `cmake --install` and
# packaging/deb/.

find_program(QUILL_HELP2MAN help2man)
if(NOT TARGET quill OR CMAKE_CROSSCOMPILING)
    return()
endif()
if(NOT QUILL_HELP2MAN)
    message(STATUS "help2man not found (apt-get install help2man): no manual pages")
    return()
endif()

set(quill_man_dir ${PROJECT_BINARY_DIR}/man)
set(quill_man_pages "")
# command|what the page's NAME line says
foreach(entry "|a headless VST 2 host on the command line"
              "info|show what a host learns from VST 2 plug-ins"
              "render|run a VST 2 plug-in and record the MIDI events it sends"
              "check|run a battery of checks on a VST 2 plug-in")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 command)
    list(GET entry 1 summary)
    if(command STREQUAL "")
        set(page quill)
        set(program $<TARGET_FILE:quill>)
    else()
        # help2man names the page after the program it runs: a one-line wrapper per command.
        set(page quill-${command})
        set(program ${quill_man_dir}/${page})
        file(GENERATE OUTPUT ${program}
             CONTENT "#!/bin/sh\nexec '$<TARGET_FILE:quill>' ${command} \"$@\"\n"
             FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)
    endif()
    set(includes ${PROJECT_SOURCE_DIR}/packaging/man/${page}.h2m
                 ${PROJECT_SOURCE_DIR}/packaging/man/common.h2m)
    add_custom_command(
        OUTPUT ${quill_man_dir}/${page}.1
        COMMAND ${QUILL_HELP2MAN} --no-info --section=1 --version-string=${PROJECT_VERSION}
                "--name=${summary}" --include=${PROJECT_SOURCE_DIR}/packaging/man/${page}.h2m
                --include=${PROJECT_SOURCE_DIR}/packaging/man/common.h2m
                --output=${quill_man_dir}/${page}.1 ${program}
        DEPENDS quill ${includes}
        COMMENT "Manual page ${page}(1)"
        VERBATIM)
    list(APPEND quill_man_pages ${quill_man_dir}/${page}.1)
endforeach()
add_custom_target(quill_man_pages ALL DEPENDS ${quill_man_pages})
install(FILES ${quill_man_pages} DESTINATION share/man/man1)

# Each page has every section a user looks for, and none of the help generator's leftovers.
if(QUILL_BUILD_TESTS)
    find_program(QUILL_BASH_MAN bash)
    add_test(NAME man_pages COMMAND ${QUILL_BASH_MAN} ${PROJECT_SOURCE_DIR}/scripts/check-man.sh
                                    ${quill_man_pages})
endif()
