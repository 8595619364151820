/*
 * Turns the process arguments into a CommandLine and renders one set of tables both as plain-text
 * help and as a roff manual page. parse filters the raw list before QCommandLineParser sees it:
 * Qt's own options and their values are dropped, everything from --webEngineArgs on is dropped,
 * and a single-dash word longer than two characters is refused. The options table builds the
 * parser; the first set entry whose action is not Run picks the action, while Run entries only set
 * flags. helpText and manualPage walk the same tables and skip entries without a description, so
 * one table entry reaches the parser and both texts.
 */
#include "app/CommandLine.h"

#include "app/LoginItem.h"
#include "app/SingleInstance.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

#include <iterator>

namespace {

// One row of the table that builds the parser, the help and the manual page.
struct Option
{
    QLatin1StringView shortName; // empty: none
    QLatin1StringView longName;
    CommandLine::Action action;
    const char *description; // null: left out of the help and the manual page
};

// Short alias for the action of entries that are plain flags: parse never takes their action as
// the result, it reads them with isSet.
constexpr auto run = CommandLine::Action::Run;

// The options of Velko AI, in the order the help lists them.
const Option options[] = {
    {QLatin1StringView("h"), QLatin1StringView("help"), CommandLine::Action::Help,
     "Print the help and exit."},
    {QLatin1StringView("v"), QLatin1StringView("version"), CommandLine::Action::Version,
     "Print the version and exit."},
    {{},
     QLatin1StringView("paths"),
     CommandLine::Action::Paths,
     "Print every location Velko AI reads or writes (its data, logs, sockets, the pipeline's "
     "interpreter and sources) and exit."},
    {{},
     QLatin1StringView("smoke"),
     run,
     "Run the self-test without a window: start the pipeline, check that it answers only with "
     "its token, serves its page and leaves no process behind when stopped, print one JSON "
     "report and exit with status 0 when everything passed, else 1. Without a display it runs "
     "offscreen."},
    {{},
     SingleInstance::toggleRecording.sliced(2),
     run,
     "Start or stop a recording in the running Velko AI, opening no window. When none runs, "
     "Velko AI starts, and starts a recording once its pipeline is ready. For a keyboard "
     "shortcut, bind \"velko --toggle-recording\" in the desktop's keyboard settings."},
    {{},
     QLatin1StringView(LoginItem::kLaunchedAtLogin).sliced(2),
     run,
     "Start as at login (the login entry passes it): Velko AI stays in the tray, or minimised "
     "where the desktop has no tray."},
    {{}, QLatin1StringView("manual-page"), CommandLine::Action::ManualPage, nullptr},
};

struct Argument
{
    const char *name;
    const char *description;
};

// The positional arguments as the help and the manual page describe them; the parser itself
// accepts any number of them.
const Argument arguments[] = {
    {"FILE",
     "A workflow (a JSON file) or a recorded session (a folder holding session.jsonl) to "
     "import."},
    {"URL",
     "A vuvuvuv: link, the way the browser returns a sign-in to Velko AI; a file: link is a "
     "file."},
};

// Used lowercase in the manual page's NAME line; helpText capitalises its first letter to open a
// sentence.
constexpr auto summary = "records a task once and builds a workflow that repeats it";
constexpr auto description =
    "Velko AI records a task the way you do it: changed screen frames with visible secrets "
    "covered, clicks, the front application's state and your narration, transcribed on this "
    "computer. A local pipeline turns it into a workflow that repeats the task. Velko AI lives "
    "in the tray, shows the pipeline's progress and its page, and keeps keys only in the "
    "keyring.";
// Shared by the help text and the DESCRIPTION section of the manual page.
constexpr auto singleInstance =
    "Velko AI runs once per user: a second velko hands its options, files and links to the "
    "running one and exits.";
constexpr auto qtOptions =
    "Qt's own options (-platform NAME, -style NAME, -display DISPLAY, -session ID and the "
    "others Qt documents) are passed on to Qt; the arguments after --webEngineArgs go to the "
    "web engine that shows the pipeline's page.";

struct Entry
{
    const char *name;
    const char *description;
};

// These tables appear only in the manual page, each as one section.
const Entry environment[] = {
    {"VELKO_DATA_DIR",
     "The data folder, instead of $XDG_DATA_HOME/Velko AI; a leading ~ stands for the home "
     "folder."},
    {"VELKO_REPO",
     "A source tree of the pipeline to run instead of the installed one: its server and core "
     "(or client) folders."},
    {"VELKO_PYTHON_HOME", "The prefix of the Python interpreter that runs the pipeline."},
    {"VELKO_OPENCODE_HOME", "The folder whose bin holds the tools put on the pipeline's PATH."},
};

// Status 2 is CommandLine::usageError.
const Entry exitStatus[] = {
    {"0", "Velko AI ended normally, or the self-test passed."},
    {"1", "The self-test failed."},
    {"2", "The command line was refused: an unknown option, or a value missing or unexpected."},
};

const Entry files[] = {
    {"$XDG_CONFIG_HOME/Velko AI/Velko AI.conf", "The settings."},
    {"$XDG_DATA_HOME/Velko AI", "Recordings and the pipeline's data, owner-only."},
    {"$XDG_STATE_HOME/Velko AI/logs", "app.log, and the pipeline's server.log."},
    {"$XDG_CONFIG_HOME/autostart/velko-ai.desktop", "Present when Velko AI starts at login."},
};

// Qt's own options, which QGuiApplication, QApplication and the X11 platform plugin take from
// the command line, with one dash or two; whether a value follows as the next argument (a value
// after "=" is always taken with the option).
struct QtOption
{
    QLatin1StringView name;
    bool takesValue;
};

// Names are compared without their dashes, so "-platform" and "--platform" both match.
const QtOption qtOptionTable[] = {
    {QLatin1StringView("platform"), true},
    {QLatin1StringView("platformpluginpath"), true},
    {QLatin1StringView("platformtheme"), true},
    {QLatin1StringView("plugin"), true},
    {QLatin1StringView("qwindowgeometry"), true},
    {QLatin1StringView("geometry"), true},
    {QLatin1StringView("qwindowicon"), true},
    {QLatin1StringView("icon"), true},
    {QLatin1StringView("qwindowtitle"), true},
    {QLatin1StringView("title"), true},
    {QLatin1StringView("session"), true},
    {QLatin1StringView("display"), true},
    {QLatin1StringView("name"), true},
    {QLatin1StringView("visual"), true},
    {QLatin1StringView("style"), true},
    {QLatin1StringView("stylesheet"), true},
    {QLatin1StringView("qmljsdebugger"), false}, // only as -qmljsdebugger=...
    {QLatin1StringView("reverse"), false},
    {QLatin1StringView("testability"), false},
    {QLatin1StringView("nograb"), false},
    {QLatin1StringView("dograb"), false},
    {QLatin1StringView("widgetcount"), false},
};

// The web engine's arguments begin with this exact word; parse drops it and everything after it.
constexpr QLatin1StringView webEngineArgs("--webEngineArgs");

// The table entry `arg` names, or null when it is not a Qt option.
const QtOption *qtOption(const QString &arg)
{
    // A word without a leading dash is a positional argument, never a Qt option.
    if (!arg.startsWith(u'-'))
        return nullptr;
    // Both one dash and two are stripped: "--style" and "-style" both become "style".
    QStringView name = QStringView(arg).sliced(arg.startsWith(QLatin1StringView("--")) ? 2 : 1);
    // Anything from '=' on is the value: "-platform=xcb" leaves "platform". With no '=', indexOf
    // gives -1 and left(-1) keeps the whole name.
    name = name.left(name.indexOf(u'='));
    for (const QtOption &option : qtOptionTable) {
        if (name == option.name)
            return &option;
    }
    return nullptr;
}

// Puts back the dashes the parser strips from unknown names: one for a single letter, two
// otherwise, so "x" becomes "-x" and "foo" becomes "--foo".
QString dashed(const QString &name)
{
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

// The names of an option as the help shows them: "-h, --help" or "--paths".
QString names(const Option &option)
{
    // The short name, when there is one, comes first: "-h, --help".
    QString text = QStringLiteral("--") + option.longName;
    if (!option.shortName.isEmpty())
        text = u'-' + option.shortName + QStringLiteral(", ") + text;
    return text;
}

// Joins the words of `text` into lines no wider than `width`, assuming the caller has already
// placed `indent` columns on the first line; each later line starts with `indent` spaces. Runs of
// spaces collapse to one.
QString wrapped(const QString &text, qsizetype indent, qsizetype width)
{
    QString out;
    // `column` tracks the current width of the line being built, starting after the indent.
    qsizetype column = indent;
    for (const QString &word : text.split(u' ', Qt::SkipEmptyParts)) {
        // The first word of a line is placed even when it alone exceeds `width`, so a long word
        // never loops or vanishes. With indent 26 and width 79, a 5-letter word after column 75
        // would reach 81 and starts a new line.
        if (column > indent && column + 1 + word.size() > width) {
            out += u'\n' + QString(indent, u' ');
            column = indent;
        } else if (column > indent) {
            out += u' ';
            ++column;
        }
        out += word;
        column += word.size();
    }
    return out;
}

// One row of the help: the names in the left column, the description wrapped beside them.
QString row(const QString &left, const char *text)
{
    // Descriptions start in column 26 and wrap at column 79.
    constexpr qsizetype column = 26;
    constexpr qsizetype width = 79;
    QString line = QStringLiteral("  ") + left;
    // A left part of at most 24 characters, two leading spaces included, is padded to column 26,
    // which leaves a gap of at least two spaces; a longer one gets its own line and the
    // description starts on the next. "  -h, --help" is 12 characters and gets 14 spaces.
    line += line.size() < column - 1 ? QString(column - line.size(), u' ')
                                     : u'\n' + QString(column, u' ');
    return line + wrapped(QString::fromUtf8(text), column, width) + u'\n';
}

// Text for roff with its backslashes kept.
QString escaped(QString text)
{
    // A backslash is roff's escape character; \e prints a literal backslash.
    return text.replace(u'\\', QStringLiteral("\\e"));
}

// A line of roff text: one that would begin with a control character stays text.
QString textLine(QString line)
{
    // roff reads a line that starts with '.' or '\'' as a request; the zero-width \& in front
    // keeps it as text.
    if (line.startsWith(u'.') || line.startsWith(u'\''))
        line.prepend(QStringLiteral("\\&"));
    return line;
}

// An option as roff shows it: its dashes are minus signs, not hyphens, and it is never broken
// across lines.
QString roffOption(const QString &text)
{
    // The backslashes are escaped before each '-' becomes "\-"; in the other order the backslashes
    // just added would turn into \e. The leading \% stops roff from hyphenating the word.
    return QStringLiteral("\\%") + escaped(text).replace(u'-', QStringLiteral("\\-"));
}

// Prose for roff: the options it names keep their minus signs.
QString roffProse(const char *text)
{
    QStringList words = QString::fromUtf8(text).split(u' ');
    // Words are split on single spaces only. A word counts as an option when it starts with '-' or
    // with a quote followed by '-', as in "\"velko --toggle-recording\""; hyphens inside other
    // words, such as "owner-only", stay hyphens.
    for (QString &word : words)
        word = QStringView(word).sliced(word.startsWith(u'"') ? 1 : 0).startsWith(u'-')
            ? roffOption(word)
            : escaped(word);
    // Only the start of the whole paragraph can be read as a request, so textLine is applied once
    // to the joined text.
    return textLine(words.join(u' '));
}

} // namespace

// On any error the function returns at once with only m_error set and every other field at its
// default.
CommandLine CommandLine::parse(const QStringList &arguments)
{
    CommandLine line;
    QCommandLineParser parser;
    // Every option is a flag without a value, so a value given as "--help=x" makes parse fail with
    // the parser's own error text.
    for (const Option &option : options) {
        QStringList names {option.longName};
        if (!option.shortName.isEmpty())
            names.prepend(option.shortName);
        parser.addOption(QCommandLineOption(names));
    }

    // Qt's options and the web engine's arguments are set aside: Qt takes them itself.
    QStringList ours {arguments.value(0, QStringLiteral("velko"))};
    // Index 0 is the program, already copied into `ours`.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &arg = arguments[i];
        // The "--" itself is copied along, so the parser takes every later word as positional even
        // when it starts with '-'.
        if (arg == QLatin1StringView("--")) {
            ours += arguments.mid(i);
            break;
        }
        // Neither --webEngineArgs nor anything after it reaches the parser.
        if (arg == webEngineArgs)
            break;
        // Qt options are skipped rather than passed on, since the parser would reject them as
        // unknown.
        if (const QtOption *option = qtOption(arg)) {
            // A value-taking Qt option without '=' consumes the next word too; when none is left,
            // for example "velko -platform", the command line is refused.
            if (option->takesValue && !arg.contains(u'=') && ++i == arguments.size()) {
                line.m_error = QStringLiteral("Missing value after '%1'.").arg(arg);
                return line;
            }
            continue;
        }
        // Two dashes before a long option: "-smoke" would otherwise read as five short ones.
        if (arg.size() > 2 && arg.startsWith(u'-') && !arg.startsWith(QLatin1StringView("--"))) {
            // This also refuses bundled short options such as "-hv"; single letters like "-h" are
            // two characters long and pass through.
            line.m_error = QStringLiteral("Unknown option '%1'.").arg(arg);
            return line;
        }
        ours << arg;
    }

    // Any error the parser reports is returned as well, not only unknown options.
    if (!parser.parse(ours)) {
        const QStringList unknown = parser.unknownOptionNames();
        // The first unknown name is shown with its dashes restored, matching the message used for
        // single-dash words above.
        line.m_error = unknown.isEmpty()
            ? parser.errorText()
            : QStringLiteral("Unknown option '%1'.").arg(dashed(unknown.constFirst()));
        return line;
    }
    // Table order decides between conflicting actions: "--version --help" yields Help because help
    // comes first.
    for (const Option &option : options) {
        // Checking the long name also matches the short one, since both names belong to the same
        // option.
        if (option.action != run && parser.isSet(option.longName)) {
            line.m_action = option.action;
            break;
        }
    }
    line.m_smoke = parser.isSet(QStringLiteral("smoke"));
    line.m_toggleRecording = parser.isSet(SingleInstance::toggleRecording.sliced(2));
    line.m_launchedAtLogin = parser.isSet(QLatin1StringView(LoginItem::kLaunchedAtLogin).sliced(2));
    line.m_positional = parser.positionalArguments();
    return line;
}

// The order is fixed: the toggle flag, then the login flag, then the positional arguments in the
// order given. A smoke request is not passed on.
QStringList CommandLine::handOff() const
{
    QStringList args;
    if (m_toggleRecording)
        args << SingleInstance::toggleRecording;
    if (m_launchedAtLogin)
        args << QLatin1StringView(LoginItem::kLaunchedAtLogin);
    // Only a word starting with '-' is made absolute: a file named "-x" in the current folder
    // becomes "/path/to/-x". Other relative paths and links pass unchanged.
    for (const QString &arg : m_positional)
        args << (arg.startsWith(u'-') ? QFileInfo(arg).absoluteFilePath() : arg);
    return args;
}

QString CommandLine::versionText()
{
    // VELKO_BUILD must be defined at build time; when it is empty no parentheses are added, giving
    // "Velko AI <version>".
    const QString build = QStringLiteral(VELKO_BUILD);
    QString text = QStringLiteral("Velko AI ") + QCoreApplication::applicationVersion();
    if (!build.isEmpty())
        text += QStringLiteral(" (%1)").arg(build);
    return text + u'\n';
}

QString CommandLine::helpText()
{
    QString text = QStringLiteral("Usage: velko [OPTION]... [FILE | URL]...\n");
    // The summary becomes the first sentence of the paragraph that follows the usage line.
    QString sentence = QString::fromUtf8(summary) + QStringLiteral(". ");
    sentence[0] = sentence[0].toUpper();
    text += wrapped(sentence + QString::fromUtf8(singleInstance), 0, 79) +
        QStringLiteral("\n\nOptions:\n");
    // Entries with a null description, such as manual-page, are left out.
    for (const Option &option : options) {
        if (option.description)
            text += row(names(option), option.description);
    }
    text += QStringLiteral("\nArguments:\n");
    for (const Argument &argument : arguments)
        text += row(QString::fromLatin1(argument.name), argument.description);
    return text + u'\n' + wrapped(QString::fromUtf8(qtOptions), 0, 79) + u'\n';
}

// The roff sections follow a fixed order: name, synopsis, description, options, arguments, exit
// status, environment, files.
QString CommandLine::manualPage()
{
    // Writes one section in which each entry is a tagged paragraph: its name set in `font` ("B"
    // bold or "I" italic) and its prose indented beneath it.
    const auto section = [](const char *title, const Entry *begin, const Entry *end,
                            const char *font) {
        QString text = QStringLiteral(".SH %1\n").arg(QLatin1StringView(title));
        for (const Entry *entry = begin; entry != end; ++entry)
            text += QStringLiteral(".TP\n.%1 \"%2\"\n%3\n")
                        .arg(QLatin1StringView(font), escaped(QString::fromUtf8(entry->name)),
                             roffProse(entry->description));
        return text;
    };

    // The third field, normally a date, is left empty; the fourth carries the version.
    QString text = QStringLiteral(".TH VELKO 1 \"\" \"Velko AI %1\" \"User Commands\"\n")
                       .arg(QCoreApplication::applicationVersion());
    text += QStringLiteral(".SH NAME\nvelko \\- %1\n").arg(QLatin1StringView(summary));
    text += QStringLiteral(".SH SYNOPSIS\n.B velko\n"
                           "[\\fIOPTION\\fR]... [\\fIFILE\\fR | \\fIURL\\fR]...\n");
    text += QStringLiteral(".SH DESCRIPTION\n%1\n.PP\n%2\n")
                .arg(roffProse(description), roffProse(singleInstance));
    text += QStringLiteral(".SH OPTIONS\n");
    // The same filter as the help: an option without a description is not documented.
    for (const Option &option : options) {
        if (!option.description)
            continue;
        QString heading = roffOption(QStringLiteral("--") + option.longName);
        // .BR alternates bold and roman, so the separating ", " is set in roman between two bold
        // names.
        if (!option.shortName.isEmpty())
            heading = QStringLiteral("%1 \", \" %2")
                          .arg(roffOption(QStringLiteral("-") + option.shortName), heading);
        // The long name alone is passed as one argument, so .BR sets it bold without a roman part.
        text += QStringLiteral(".TP\n.BR %1\n%2\n").arg(heading, roffProse(option.description));
    }
    text += QStringLiteral(".PP\n%1\n").arg(roffProse(qtOptions));
    text += QStringLiteral(".SH ARGUMENTS\n");
    for (const Argument &argument : arguments)
        text += QStringLiteral(".TP\n.I %1\n%2\n")
                    .arg(QLatin1StringView(argument.name), roffProse(argument.description));
    // The exit status and file names are bold, the file paths italic.
    text += section("EXIT STATUS", std::begin(exitStatus), std::end(exitStatus), "B");
    text += section("ENVIRONMENT", std::begin(environment), std::end(environment), "B");
    text += section("FILES", std::begin(files), std::end(files), "I");
    text += QStringLiteral(".PP\n%1\n")
                .arg(roffProse("velko --paths prints the locations in use, overrides included."));
    return text;
}
