# Run by cpack once the tree is staged: the portable archive's top folder gets `current`, naming
# the version folder, and `velko`, starting the version that `current` names.
if(NOT CPACK_GENERATOR STREQUAL "TGZ")
    return()
endif()
get_filename_component(version_folder "${CPACK_PACKAGING_INSTALL_PREFIX}" NAME)
file(CREATE_LINK "${version_folder}" "${CPACK_TEMPORARY_DIRECTORY}/current" SYMBOLIC)
file(CREATE_LINK "current/bin/velko" "${CPACK_TEMPORARY_DIRECTORY}/velko" SYMBOLIC)
