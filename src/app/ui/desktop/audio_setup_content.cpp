// The audio set-up sheet's texts: the steps, their links and the footer for
// each platform's check result.
#include "ui/desktop/audio_setup_sheet.h"

namespace tw {

namespace {

QString summary(const QStringList &missing)
{
    return QStringLiteral("Still needed: ") + missing.join(QStringLiteral(", "))
        + QStringLiteral(". Done with a step? Click Re-check.");
}

} // namespace

// Wraps the configured installer-script address in a bash command that runs whatever curl
// downloads from it. The address is placed inside the $(curl -fsSL …) text as given, and this
// exact string is what the code block shows and the copy button copies.
QString homebrewInstallCommand(const SetupAddresses &addresses)
{
    return QStringLiteral("/bin/bash -c \"$(curl -fsSL ") + addresses.homebrewInstallScript + QStringLiteral(")\"");
}

SetupSheetContent macSheetContent(const MacSetupStatus &s, const SetupAddresses &addresses)
{
    const auto st = [](bool done) { return done ? _StepStatus::done : _StepStatus::todo; };
    SetupSheetContent c;
    // The values go in the order that buildStepCard reads them: number, title, description, state,
    // done line, body text, command, links and hint. An empty command, link list or hint leaves
    // that part out of the card.
    c.steps.append({1, QStringLiteral("Install Homebrew"),
                    QStringLiteral("Homebrew is the standard Mac package manager. Skip this step if you already have it."),
                    st(s.homebrewInstalled), QStringLiteral("Homebrew is installed"),
                    QStringLiteral("Open Terminal, paste this and press Enter:"), homebrewInstallCommand(addresses),
                    {{QStringLiteral("Open Terminal"), setup_action::terminal}}, QString()});
    // The hint is filled only when Homebrew is missing, because the body's brew command cannot
    // work without it.
    c.steps.append({2, QStringLiteral("Install the BlackHole audio driver"),
                    QStringLiteral("BlackHole lets Tarnwick capture your Mac’s system audio (what you hear). It’s free, "
                                   "widely used and open source."),
                    st(s.blackHoleInstalled), QStringLiteral("BlackHole is installed"),
                    QStringLiteral("In Terminal, run:"), QStringLiteral("brew install blackhole-2ch"),
                    {{QStringLiteral("Open Terminal"), setup_action::terminal}, {QStringLiteral("About BlackHole"), setup_action::aboutBlackHole}},
                    s.homebrewInstalled ? QString()
                                        : QStringLiteral("Requires Homebrew (step 1). No Homebrew? Download the "
                                                         "installer directly from the BlackHole website instead.")});
    // FFmpeg counts as installed when the check found a path for it. This step has no links, so
    // its card gets no link row.
    c.steps.append({3, QStringLiteral("Install FFmpeg (audio encoder)"),
                    QStringLiteral("FFmpeg reads the audio from BlackHole and streams it to your phone."),
                    st(s.ffmpegPath.has_value()), QStringLiteral("FFmpeg is installed"),
                    QStringLiteral("In Terminal, run:"), QStringLiteral("brew install ffmpeg"), {}, QString()});
    // Step 4 has no done line and no command. Its five numbered instructions are joined with
    // newlines into a single body text.
    c.steps.append({4, QStringLiteral("Create an Aggregate Device"),
                    QStringLiteral("macOS plays audio to one device at a time. An Aggregate Device combines BlackHole "
                                   "with your speakers so you hear the sound AND the app can capture it. This is done "
                                   "in a few clicks."),
                    _StepStatus::todo, QString(),
                    QStringList{QStringLiteral("1. Open “Audio MIDI Setup” (built into macOS)."),
                                QStringLiteral("2. Click the “+” button (bottom-left) → “Create Multi-Output Device”."),
                                QStringLiteral("3. Tick BOTH your speakers and “BlackHole 2ch”."),
                                QStringLiteral("4. Keep “Primary device” = your speakers, “Drift correction” ticked "
                                               "for BlackHole."),
                                QStringLiteral("5. Double-click its name to rename it to “Tarnwick Audio” (optional "
                                               "but neat).")}
                        .join(QLatin1Char('\n')),
                    QString(), {{QStringLiteral("Open Audio MIDI Setup"), setup_action::audioMidiSetup}}, QString()});
    // The body only names where to click, so the command is empty and no code block appears.
    c.steps.append({5, QStringLiteral("Switch your Mac’s output to the Aggregate Device"),
                    QStringLiteral("Your Mac now plays through the combined device — that is what routes audio into "
                                   "BlackHole for streaming. Your speakers still sound normal."),
                    _StepStatus::todo, QString(),
                    QStringLiteral("System Settings → Sound → Output → select the device you created (e.g. “Tarnwick "
                                   "Audio” or “Multi-Output Device”)."),
                    QString(), {{QStringLiteral("Open Sound settings"), setup_action::soundSettings}}, QString()});
    // Completeness comes from the status's own test, not from the step states, and it chooses
    // between the two footer texts.
    c.complete = s.isComplete();
    if (c.complete) {
        c.footerText = QStringLiteral("All set! Your Mac is ready for audio streaming.");
    } else {
        // Only the three checked items can be listed, in step order. For example, with Homebrew
        // present but BlackHole and FFmpeg absent, the footer reads "Still needed: BlackHole,
        // FFmpeg. Done with a step? Click Re-check."
        QStringList missing;
        if (!s.homebrewInstalled)
            missing << QStringLiteral("Homebrew");
        if (!s.blackHoleInstalled)
            missing << QStringLiteral("BlackHole");
        if (!s.ffmpegPath)
            missing << QStringLiteral("FFmpeg");
        c.footerText = summary(missing);
    }
    return c;
}

// Builds the two Linux steps: FFmpeg, then a sound server with a monitor source. No step carries
// links, so this sheet shows no link buttons.
SetupSheetContent linuxSheetContent(const LinuxSetupStatus &s)
{
    const auto st = [](bool done) { return done ? _StepStatus::done : _StepStatus::todo; };
    SetupSheetContent c;
    c.steps.append({1, QStringLiteral("Install FFmpeg (audio encoder)"),
                    QStringLiteral("FFmpeg reads your desktop's sound and streams it to your phone."),
                    st(s.ffmpegPath.has_value()), QStringLiteral("FFmpeg is installed"),
                    QStringLiteral("In a terminal, run:"), QStringLiteral("sudo apt install ffmpeg"), {}, QString()});
    c.steps.append({2, QStringLiteral("A sound server with a monitor source"),
                    QStringLiteral("PulseAudio or PipeWire gives every output a monitor source that carries what the "
                                   "desktop plays."),
                    st(s.hasMonitor()),
                    QStringLiteral("Your desktop's sound is captured from its monitor source — no driver needed"),
                    s.soundServerRunning
                        ? QStringLiteral("The sound server lists no monitor source. Make sure an output device is "
                                         "set up, then click Re-check.")
                        : QStringLiteral("No PulseAudio or PipeWire sound server answered. Install PipeWire's "
                                         "PulseAudio service, log in again, then click Re-check:"),
                    s.soundServerRunning ? QString() : QStringLiteral("sudo apt install pipewire-pulse"), {},
                    QString()});
    // The footer follows the status's own completeness test, as on the Mac.
    c.complete = s.isComplete();
    if (c.complete) {
        c.footerText = QStringLiteral("All set! Your desktop is ready for audio streaming.");
    } else {
        // For example, with FFmpeg found but no monitor, the footer reads "Still needed: a sound
        // server with a monitor source. Done with a step? Click Re-check."
        QStringList missing;
        if (!s.ffmpegPath)
            missing << QStringLiteral("FFmpeg");
        if (!s.hasMonitor())
            missing << QStringLiteral("a sound server with a monitor source");
        c.footerText = summary(missing);
    }
    return c;
}

} // namespace tw
