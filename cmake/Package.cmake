# `cpack` makes two packages from the installed tree (scripts/package runs it):
# - a Debian package installing to /usr, its dependencies read from the libraries it links;
# - a portable archive that runs from any folder: velko-ai-<version>-linux-<arch>/ holds the tree
#   in a folder named for its version, `current` linking to it and `velko` starting it. Updates of
#   a portable copy unpack the next version beside it and switch `current`.
set(VELKO_PACKAGE_CONTACT "Velko AI <support@velko.ai>" CACHE STRING
    "Maintainer of the Debian package: name and address")

execute_process(COMMAND uname -m OUTPUT_VARIABLE VELKO_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)

# Packaging installs what scripts/package built (the program), not every test and benchmark.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_PACKAGE_NAME velko-ai)
set(CPACK_PACKAGE_VENDOR "Velko AI")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${VELKO_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "records a task once and builds a workflow that repeats it")
# Debian's tools want the description's lines under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "Velko AI records a task the way you do it: changed screen frames with\n\
visible secrets covered, clicks, the front application's state and your\n\
narration, transcribed on this computer. A local pipeline turns it into a\n\
workflow. It lives in the tray, shows the pipeline's progress and keeps\n\
keys only in the keyring.")
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What it runs or loads by name rather than links: the pipeline's interpreter, the browser
# opener, the SVG icon plugin, the text-recognition and speech models, the accessibility bus.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3, xdg-utils, libqt6svg6, tesseract-ocr-eng, pocketsphinx-en-us, at-spi2-core")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager, pulseaudio | pipewire-pulse")

set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_BINARY_DIR}/CPackGenerators.cmake")
file(WRITE "${CPACK_PROJECT_CONFIG_FILE}" "
if(CPACK_GENERATOR STREQUAL \"DEB\")
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
elseif(CPACK_GENERATOR STREQUAL \"TGZ\")
    set(CPACK_PACKAGE_FILE_NAME \"velko-ai-${PROJECT_VERSION}-linux-${VELKO_ARCH}\")
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
    set(CPACK_PACKAGING_INSTALL_PREFIX \"/velko-ai-${PROJECT_VERSION}\")
endif()
")
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/PortableLinks.cmake")

include(CPack)
