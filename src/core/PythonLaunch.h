#pragma once

#include <QProcessEnvironment>
#include <QString>

// How the child programs (pipeline, built-in server, provider check) run the bundled interpreter.
namespace PythonLaunch {

// pythonHome/bin/python3
QString interpreter();
// This process's environment with what every child interpreter gets: its home, unbuffered
// output, and byte code kept out of the sources, under the user's cache.
QProcessEnvironment environment();

} // namespace PythonLaunch
