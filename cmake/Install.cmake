# The installed tree: bin/velko, its resources in share/velko-ai (where Paths::bundleResources
# looks beside bin/), and what the desktop reads: the launcher entry that also handles "vuvuvuv:"
# links, the AppStream metainfo and the icon in hicolor's scalable and PNG sizes. The PNGs were
# rendered from resources/icons/velko-ai.svg with rsvg-convert.
install(TARGETS velko RUNTIME DESTINATION bin)
install(DIRECTORY resources/ DESTINATION share/velko-ai
        PATTERN dev EXCLUDE
        PATTERN desktop EXCLUDE
        PATTERN __pycache__ EXCLUDE)

install(FILES resources/velko-ai.desktop DESTINATION share/applications)
configure_file(resources/desktop/velko-ai.metainfo.xml "${CMAKE_BINARY_DIR}/velko-ai.metainfo.xml"
               @ONLY)
install(FILES "${CMAKE_BINARY_DIR}/velko-ai.metainfo.xml" DESTINATION share/metainfo)
install(FILES resources/icons/velko-ai.svg DESTINATION share/icons/hicolor/scalable/apps)
foreach(size IN ITEMS 16 24 32 48 64 128 256 512)
    install(FILES "resources/desktop/icons/${size}x${size}/velko-ai.png"
            DESTINATION "share/icons/hicolor/${size}x${size}/apps")
endforeach()
install(FILES resources/desktop/copyright DESTINATION share/doc/velko-ai)

# The manual page comes from the program's own table of options (`velko --manual-page`), made
# whenever velko is linked: share/man/man1 in the build tree, compressed as Debian wants it. A
# sanitized build runs it without the leak check, as the tests run the whole application.
set(_man "${CMAKE_BINARY_DIR}/share/man/man1/velko.1")
add_custom_command(TARGET velko POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/share/man/man1"
    COMMAND "${CMAKE_COMMAND}" -E env --modify ASAN_OPTIONS=string_append::detect_leaks=0
            sh -c "\"$1\" --manual-page >\"$2.new\" && mv -f \"$2.new\" \"$2\" && gzip -9nkf \"$2\""
            velko-manual-page "$<TARGET_FILE:velko>" "${_man}"
    VERBATIM)
install(FILES "${_man}.gz" DESTINATION share/man/man1)

# Debian wants a change log beside the copyright, compressed without a time stamp.
string(TIMESTAMP _date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${CMAKE_BINARY_DIR}/changelog"
     "velko-ai (${PROJECT_VERSION}) stable; urgency=medium\n\n"
     "  * Velko AI ${PROJECT_VERSION}.\n\n"
     " -- ${VELKO_PACKAGE_CONTACT}  ${_date}\n")
execute_process(COMMAND gzip -9nf "${CMAKE_BINARY_DIR}/changelog")
install(FILES "${CMAKE_BINARY_DIR}/changelog.gz" DESTINATION share/doc/velko-ai)

# share/velko-ai/python names the prefix of the system's interpreter: relative when it is the
# installation's own prefix (the package in /usr), absolute otherwise (a portable tree).
if(VELKO_PYTHON3)
    get_filename_component(_bin "${VELKO_PYTHON3}" DIRECTORY)
    get_filename_component(VELKO_PYTHON_PREFIX "${_bin}" DIRECTORY)
    install(CODE "
        set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/velko-ai/python\")
        set(target \"${VELKO_PYTHON_PREFIX}\")
        if(\"\${CMAKE_INSTALL_PREFIX}\" STREQUAL target)
            set(target ../..)
        endif()
        file(REMOVE \"\${link}\")
        file(CREATE_LINK \"\${target}\" \"\${link}\" SYMBOLIC)")
endif()
