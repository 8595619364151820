# Precompiled headers: most of a translation unit's compile time goes to parsing the same Qt and
# standard headers again. GCC takes a precompiled header only when the macros it was made with are
# defined alike where it is used, and no macro it mentions is defined there besides: each
# precompiled header is made by a target with exactly the macros its users all share (QtTest's
# headers test QT_WIDGETS_LIB, so the tests have one with widgets and one without). -Winvalid-pch
# (which CMake passes) warns where one cannot be used. Off with -DVELKO_PCH=OFF, and for clang.
option(VELKO_PCH "Precompile the common Qt and standard headers (GCC)" ON)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(VELKO_PCH OFF)
endif()

set(VELKO_PCH_STD <algorithm> <chrono> <functional> <memory> <mutex> <optional> <thread> <vector>)
set(VELKO_PCH_CORE <QByteArray> <QCoreApplication> <QDateTime> <QDir> <QFile> <QFileInfo> <QHash>
    <QJsonArray> <QJsonDocument> <QJsonObject> <QList> <QObject> <QPointer> <QProcess>
    <QRegularExpression> <QSettings> <QString> <QStringList> <QTimer> <QUrl> <QVariant>
    <QCoro/QCoroTask>)
set(VELKO_PCH_GUI <QImage> <QRect>)
set(VELKO_PCH_DBUS <QDBusConnection> <QDBusMessage>)
set(VELKO_PCH_NETWORK <QNetworkAccessManager> <QNetworkReply>)
set(VELKO_PCH_WIDGETS <QApplication> <QHBoxLayout> <QLabel> <QPainter> <QPushButton>
    <QVBoxLayout> <QWidget>)

# velko_precompile(TARGET header ...): the target makes and uses a precompiled header of its own.
function(velko_precompile target)
    if(VELKO_PCH)
        target_precompile_headers(${target} PRIVATE ${ARGN})
    endif()
endfunction()

# velko_share_pch(TARGET FROM): TARGET, a library with the same compile flags and definitions as
# FROM, compiles with the precompiled header FROM makes for itself.
function(velko_share_pch target from)
    if(VELKO_PCH)
        target_precompile_headers(${target} REUSE_FROM ${from})
    endif()
endfunction()

# velko_pch_target(NAME LIBS ... HEADERS ...): a target that only makes a precompiled header, for
# targets that link at least LIBS and take the same compile flags to reuse (velko_reuse_pch).
function(velko_pch_target name)
    if(NOT VELKO_PCH)
        return()
    endif()
    cmake_parse_arguments(ARG "" "" "LIBS;HEADERS" ${ARGN})
    set(source "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
    file(CONFIGURE OUTPUT "${source}" CONTENT "")
    add_library(${name} OBJECT "${source}")
    set_target_properties(${name} PROPERTIES AUTOMOC OFF)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

# velko_reuse_pch(TARGET FROM): TARGET compiles with the precompiled header FROM makes. Its moc
# sources are left out: a test's moc output sits in its own source, and reading a precompiled
# header into an empty file costs more than it saves.
function(velko_reuse_pch target from)
    if(VELKO_PCH)
        target_precompile_headers(${target} REUSE_FROM ${from})
        set_source_files_properties(
            "${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/mocs_compilation.cpp"
            TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
endfunction()
