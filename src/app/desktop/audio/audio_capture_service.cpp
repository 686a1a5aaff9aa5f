/*
 * Captures audio for streaming: ffmpeg reads a device chosen through a CaptureSource and writes
 * raw 16-bit mono PCM to stdout, which is handed to an AudioStreamServer. startCapturing binds the
 * server, finds ffmpeg, picks an input and launches; stopCapturing ends the process, then the
 * server. The flags m_running, m_starting and m_stopping, and the counter m_epoch that each stop
 * bumps, let every coroutine see after an await that a stop overtook it. While running, a process
 * that exits or fails to start is relaunched after a delay.
 */
#include "desktop/audio/audio_capture_service.h"

#include "core/clock.h"
#include "core/log.h"
#include "platform/permission_channel.h"
#include "core/audio_process.h"
#include "platform/capture/capture_source.h"

#include <QFileInfo>
#include <QProcess>
#include <algorithm>
#include <exception>
#include <qcoro/qcorosignal.h>

namespace tw {

AudioCaptureService::AudioCaptureService(QObject *parent) : AudioCaptureService(Options{}, parent) {}

// A null clock or source in the options falls back to the system clock or the platform default;
// the stream server shares the clock and is owned by this object.
AudioCaptureService::AudioCaptureService(Options options, QObject *parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_clock(m_options.clock ? m_options.clock : Clock::system()),
      m_source(m_options.source ? m_options.source : CaptureSource::platformDefault())
{
    AudioStreamServer::Options serverOptions;
    serverOptions.port = m_options.port;
    serverOptions.dataUsage = m_options.dataUsage;
    serverOptions.sendBufferBytes = m_options.streamSendBufferBytes;
    serverOptions.clock = m_clock;
    serverOptions.admits = m_options.admits;
    serverOptions.identity = m_options.identity;
    m_server = new AudioStreamServer(serverOptions, this);
}

AudioCaptureService::~AudioCaptureService()
{
    // The process dies with us; its exit must not schedule anything.
    if (m_process)
        m_process->disconnect(this);
}

void AudioCaptureService::log(const QString &text) const
{
    twLogTimed(m_clock, QStringLiteral("[TW-DESKTOP-AUDIO"), text);
}

// Every flag change emits changed, which also wakes a start that is waiting for a stop to end.
void AudioCaptureService::setFlags(bool running, bool starting)
{
    m_running = running;
    m_starting = starting;
    emit changed();
}

// Appends the output side to the input arguments: PCM at m_sampleRate, one channel, raw s16le to
// stdout, with a 4k buffer in low-latency mode and 8k otherwise.
QStringList AudioCaptureService::ffmpegArguments(const QStringList &baseArguments) const
{
    QStringList args = baseArguments;
    args << QStringLiteral("-acodec") << QStringLiteral("pcm_s16le") << QStringLiteral("-ar")
         << QString::number(m_sampleRate) << QStringLiteral("-ac") << QStringLiteral("1") << QStringLiteral("-f")
         << QStringLiteral("s16le") << QStringLiteral("-bufsize")
         << (lowLatency ? QStringLiteral("4k") : QStringLiteral("8k")) << QStringLiteral("-max_delay")
         << QStringLiteral("0") << QStringLiteral("pipe:1");
    return args;
}

// The search tries the fixed paths, then lookupFfmpeg, then an ffmpeg file in the
// application-support folder; the first hit is cached in m_ffmpegPath for later calls.
QCoro::Task<std::optional<QString>> AudioCaptureService::findFfmpeg()
{
    // Copies throughout: GCC 12 moves a data member named in co_return.
    using Path = std::optional<QString>;
    if (m_ffmpegPath)
        co_return Path(m_ffmpegPath);
    FfmpegSearch search = m_options.search.value_or(FfmpegSearch{});
    if (!search.clock)
        search.clock = m_clock;

    for (const QString &path : std::as_const(search.fixedPaths)) {
        if (QFileInfo(path).isFile()) {
            m_ffmpegPath = path;
            log(QStringLiteral("✓ Found system FFmpeg at ") + path);
            co_return Path(m_ffmpegPath);
        }
    }

    // If the service is deleted during the lookup, nothing is cached or logged.
    QPointer<AudioCaptureService> self(this);
    const std::optional<QString> viaHelper = co_await lookupFfmpeg(search);
    if (!self)
        co_return std::nullopt;
    if (viaHelper) {
        m_ffmpegPath = viaHelper;
        log(QStringLiteral("✓ Found FFmpeg via login shell: ") + *viaHelper);
        co_return Path(m_ffmpegPath);
    }

    // An empty folder path means the folder was not available; its error, or a fixed text, is
    // logged and the search fails.
    if (search.appSupportDir.isEmpty()) {
        log(QStringLiteral("Error accessing app support: ")
            + (search.appSupportError.isEmpty() ? QStringLiteral("no application-support folder")
                                                : search.appSupportError));
    } else if (const QString path = search.appSupportDir + QStringLiteral("/ffmpeg"); QFileInfo(path).isFile()) {
        m_ffmpegPath = path;
        log(QStringLiteral("Using FFmpeg from application support"));
        co_return Path(m_ffmpegPath);
    }

    log(QStringLiteral("❌ Could not find FFmpeg anywhere"));
    co_return std::nullopt;
}

// A failure of the channel itself, whether an unimplemented method or a thrown exception, lets
// capture proceed; only an answer other than boolean true counts as a denial.
QCoro::Task<bool> AudioCaptureService::_requestMicrophoneAccess()
{
    QPointer<AudioCaptureService> self(this);
    PermissionChannel::Answer answer;
    QString failure;
    try {
        answer = co_await PermissionChannel::invoke(PermissionChannel::requestMicrophoneAccess);
        if (answer.notImplemented)
            failure = QStringLiteral("No implementation found for method %1 on channel %2")
                          .arg(PermissionChannel::requestMicrophoneAccess, PermissionChannel::name);
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("unknown error");
    }
    // Checked after the catch blocks so a deleted service yields false without logging.
    if (!self)
        co_return false;
    if (!failure.isEmpty()) {
        log(QStringLiteral("⚠️ Permission channel error: ") + failure + QStringLiteral(" — proceeding anyway"));
        co_return true;
    }
    // A non-boolean answer, even a string "true", counts as a denial.
    if (answer.value.typeId() == QMetaType::Bool && answer.value.toBool()) {
        log(QStringLiteral("✅ Microphone permission granted"));
        co_return true;
    }
    log(QStringLiteral("❌ Microphone permission denied"));
    co_return false;
}

// Each failure (no permission, no ffmpeg, service gone) yields an empty listing.
QCoro::Task<AudioDeviceListing> AudioCaptureService::enumerateAudioDevices()
{
    QPointer<AudioCaptureService> self(this);
    const bool granted = co_await _requestMicrophoneAccess();
    if (!self)
        co_return AudioDeviceListing{};
    if (!granted) {
        log(QStringLiteral("❌ Cannot enumerate devices — microphone access denied"));
        co_return AudioDeviceListing{};
    }
    const std::optional<QString> ffmpeg = co_await findFfmpeg();
    if (!self)
        co_return AudioDeviceListing{};
    log(QStringLiteral("Using FFmpeg: ") + ffmpeg.value_or(QStringLiteral("null")));
    if (!ffmpeg)
        co_return AudioDeviceListing{};
    // The source outlives us if we go while it lists.
    std::shared_ptr<CaptureSource> source = m_source;
    co_return co_await source->listDevices(*ffmpeg, m_clock);
}

QCoro::Task<std::optional<QString>> AudioCaptureService::_pickBestAudioInput()
{
    // A user-chosen index skips listing and scoring.
    if (selectedDeviceIndex) {
        log(QStringLiteral("Using user-selected device index: ") + *selectedDeviceIndex);
        co_return m_source->inputFor(*selectedDeviceIndex);
    }
    QPointer<AudioCaptureService> self(this);
    const AudioDeviceListing listing = co_await enumerateAudioDevices();
    if (!self)
        co_return std::nullopt;
    QList<AudioDevice> devices = listing.devices;
    if (devices.isEmpty()) {
        log(QStringLiteral("❌ No %1 audio devices found at all").arg(m_source->listingName()));
        co_return std::nullopt;
    }
    const CaptureSource &source = *m_source;
    // stable_sort keeps listing order among equal scores: devices A, B, C scoring 3, 5, 5 give B.
    std::stable_sort(devices.begin(), devices.end(), [&source](const AudioDevice &a, const AudioDevice &b) {
        return source.score(a) > source.score(b);
    });
    // One pass per line: a "%1" inside a device name stays text.
    log(QStringLiteral("Device preference order:"));
    for (const AudioDevice &d : std::as_const(devices))
        log(QStringLiteral("  [%1] %2  score=%3").arg(d.index, d.name, QString::number(source.score(d))));
    const AudioDevice &best = devices.first();
    log(QStringLiteral("✅ Selected device [%1] \"%2\" (score=%3)")
            .arg(best.index, best.name, QString::number(source.score(best))));
    co_return source.inputFor(best.index);
}

QCoro::Task<> AudioCaptureService::startCapturing()
{
    // Setting both flags at once makes any second start return here until this one ends.
    if (m_running || m_starting)
        co_return;
    setFlags(true, true);
    QPointer<AudioCaptureService> self(this);
    // A stop still ending ffmpeg would close the server bound below.
    while (m_stopping) {
        // Any changed emission wakes the loop; it leaves once m_stopping is false.
        co_await qCoro(this, &AudioCaptureService::changed);
        if (!self)
            co_return;
    }
    if (!m_running) { // a later stop came meanwhile
        setFlags(false, false);
        co_return;
    }

    const QString bindError = co_await m_server->startServer();
    if (!self)
        co_return;
    if (!bindError.isEmpty()) {
        log(QStringLiteral("❌ Audio stream server could not listen on :%1: %2").arg(m_server->port()).arg(bindError));
        setFlags(false, false);
        co_return;
    }

    // Reset before each start; ffmpegArguments reads it at launch.
    m_sampleRate = audio::defaultSampleRate;
    m_server->setFormat();
    m_server->setLowLatency(lowLatency);
    log(QStringLiteral("Audio mode: ") + (lowLatency ? QStringLiteral("LOW-LATENCY") : QStringLiteral("QUALITY"))
        + QStringLiteral(" (16 kHz mono)"));

    const std::optional<QString> ffmpeg = co_await findFfmpeg();
    if (!self)
        co_return;
    if (!ffmpeg) {
        log(QStringLiteral("❌ FFmpeg not available"));
        setFlags(false, false);
        co_return;
    }

    const std::optional<QString> input = co_await _pickBestAudioInput();
    if (!self)
        co_return;
    if (!input) {
        log(QStringLiteral("❌ Could not find any working audio input on ") + m_source->systemName());
        setFlags(false, false);
        co_return;
    }

    // Low-delay input flags come first, then the source's format arguments, then the input; the
    // output side is appended at launch.
    QStringList base{QStringLiteral("-fflags"), QStringLiteral("nobuffer"), QStringLiteral("-flags"),
                     QStringLiteral("low_delay")};
    base += m_source->formatArguments();
    base << QStringLiteral("-i") << *input;
    co_await _launchFfmpeg(*ffmpeg, base);
}

// Serves both the first start and relaunches; the epoch read here marks this launch, and each
// await is followed by a check that no stop came in between.
QCoro::Task<> AudioCaptureService::_launchFfmpeg(QString executable, QStringList baseArguments)
{
    if (!m_running) {
        // Overtaken by a stop.
        m_starting = false;
        emit changed();
        co_return;
    }
    m_starting = false;
    emit changed();
    const quint64 epoch = m_epoch;
    QPointer<AudioCaptureService> self(this);

    const bool granted = co_await _requestMicrophoneAccess();
    if (!self)
        co_return;
    if (!granted) {
        log(QStringLiteral("❌ Microphone permission denied"));
        co_return;
    }
    // A stop while we asked must not be followed by a process nobody stops.
    if (!m_running || m_epoch != epoch)
        co_return;

    const QStringList args = ffmpegArguments(baseArguments);
    log(QStringLiteral("FFmpeg command: ") + executable + QLatin1Char(' ') + args.join(QLatin1Char(' ')));

    // The old process is detached from m_process before it is terminated, so onProcessFinished
    // treats it as replaced and schedules no relaunch.
    if (m_process) {
        QProcess *old = m_process;
        m_process = nullptr;
        co_await audio::terminateAndWait(old, m_clock);
        if (!self || !m_running || m_epoch != epoch)
            co_return;
    }

    m_executable = executable;
    m_baseArguments = baseArguments;
    // The handlers capture process so each one knows which process spoke, even after a newer one
    // has replaced it.
    auto *process = new QProcess(this);
    connect(process, &QProcess::finished, this, [this, process] { onProcessFinished(process); });
    connect(process, &QProcess::readyReadStandardError, this, [this, process] {
        const QString text = QString::fromUtf8(process->readAllStandardError()).trimmed();
        if (!text.isEmpty())
            log(QStringLiteral("FFMPEG: ") + text);
    });
    // Stored before the start so a stop arriving during the start finds and terminates it.
    m_process = process;
    QPointer<QProcess> guard(process);
    const QString startError = co_await audio::startProcess(process, executable, args);
    if (!self || !guard)
        co_return; // gone with us, or ended by a stop
    // A failed start drops the process and, while the same run is live, retries after
    // restartAfterErrorMs.
    if (!startError.isEmpty()) {
        log(QStringLiteral("FFmpeg start error: ") + startError);
        if (m_process == process)
            m_process = nullptr;
        process->deleteLater();
        emit changed();
        if (m_running && m_epoch == epoch)
            scheduleRelaunch(restartAfterErrorMs, executable, baseArguments);
        co_return;
    }
    if (m_process != process)
        co_return; // stopped while it started; the stop ends it
    log(QStringLiteral("FFmpeg PID %1 started").arg(process->processId()));
    emit changed();
    co_await m_server->attachFfmpeg(process);
}

// Each exiting process is logged and deleted later; only the current one clears m_process and,
// while capture is on, schedules a relaunch with the remembered command.
void AudioCaptureService::onProcessFinished(QProcess *process)
{
    log(QStringLiteral("FFmpeg exited: code=%1").arg(audio::reportedExitCode(*process)));
    process->deleteLater();
    if (process != m_process)
        return; // replaced or stopped; whoever did that goes on
    m_process = nullptr;
    emit changed();
    if (m_running)
        scheduleRelaunch(restartAfterExitMs, m_executable, m_baseArguments);
}

// The captured epoch voids a timer that fires after a stop: scheduled at epoch 3, a stop makes it
// 4, and the relaunch is skipped even if a new start set m_running again.
void AudioCaptureService::scheduleRelaunch(int delayMs, QString executable, QStringList baseArguments)
{
    const quint64 epoch = m_epoch;
    m_clock->singleShot(delayMs, this, [this, epoch, executable, baseArguments] {
        if (m_running && m_epoch == epoch)
            _launchFfmpeg(executable, baseArguments);
    });
}

// Order matters: running is cleared and the epoch bumped first so pending launches give up, then
// ffmpeg is ended, then the server, and only then m_stopping clears, releasing a waiting start.
QCoro::Task<> AudioCaptureService::stopCapturing()
{
    if (m_stopping)
        co_return;
    m_stopping = true;
    log(QStringLiteral("Stopping audio capture"));
    m_running = false;
    ++m_epoch;
    emit changed();
    QPointer<AudioCaptureService> self(this);
    if (m_process) {
        QProcess *process = m_process;
        // Cleared before the await so the exit counts as a stop and triggers no relaunch.
        m_process = nullptr;
        co_await audio::terminateAndWait(process, m_clock);
        if (!self)
            co_return;
    }
    co_await m_server->stop();
    if (!self)
        co_return;
    m_stopping = false;
    emit changed();
}

} // namespace tw
