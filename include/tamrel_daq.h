/*
 * tamrel_daq.h - C interface of libtamrel_daq.so.1
 *
 * The library drives the RX7200, a USB data-acquisition instrument for bridge
 * sensors (load cells, force and pressure transducers), or a built-in
 * simulator of it, and delivers calibrated, time-stamped samples.
 *
 * Overview
 * --------
 * - Prefixes: functions are tamrel_daq_*, types TamrelDaq*, status codes
 *   TAMREL_DAQ_ERR_*. Everything is exported under the symbol version
 *   TAMREL_DAQ_1.0.
 * - Sessions: tamrel_daq_open() (instrument) or tamrel_daq_open_simulator()
 *   returns a TamrelDaqHandle, which stays valid until tamrel_daq_close().
 *   A running session has one background thread that pulls samples from the
 *   instrument into a ring of 131072 samples; tamrel_daq_read() and friends
 *   drain that ring. When the ring is full the oldest samples are dropped,
 *   counted in TamrelDaqStats.samples_dropped and the oldest survivor is
 *   flagged TAMREL_DAQ_SAMPLE_GAP.
 * - Discarded samples: apart from a full ring, queued samples are discarded
 *   only by these calls, by design, and are not counted as dropped:
 *   tamrel_daq_start() (what was left from the previous run),
 *   tamrel_daq_read_latest() (all but the newest), tamrel_daq_tare() (what
 *   was queued before and during it), tamrel_daq_set_scaling_mode(),
 *   tamrel_daq_set_sensor(), tamrel_daq_set_sample_rate() and
 *   tamrel_daq_apply_teds() when they install a different scale (the samples
 *   are in the old units), and tamrel_daq_close(). Nothing is lost silently:
 *   every sample counted in samples_total since the start is read, dropped,
 *   still queued, or discarded by one of these calls.
 * - Errors: every call that can fail returns an int32_t status, 0 on success
 *   and a negative TAMREL_DAQ_ERR_* value on failure. The reason, in English
 *   or Chinese, is in tamrel_daq_last_error(), which is per thread. Every
 *   call except the four constant queries and tamrel_daq_close() clears it on
 *   entry, so after a successful call it is "".
 * - Ownership: the caller owns every buffer it passes; the library copies into
 *   them and never keeps a pointer. Texts are NUL-terminated and cut to the
 *   buffer size minus one. Array outputs report the full count and return
 *   TAMREL_DAQ_ERR_BUFFER_TOO_SMALL after filling what fits. Texts returned by
 *   the library (versions, unit symbols, last error) are owned by it.
 * - Threads: any call may be made from any thread. Calls on one handle are
 *   serialised internally; reads, statistics, the tare-offset setters and
 *   tamrel_daq_get_scaling_mode() never wait behind a slow control call.
 *   tamrel_daq_close() must be the last call on a handle: no other thread may
 *   be inside a call on the same handle when it starts.
 */
#ifndef TAMREL_DAQ_H
#define TAMREL_DAQ_H

#include <stddef.h>
#include <stdint.h>

#if defined(TAMREL_DAQ_BUILDING_LIBRARY) && defined(__GNUC__)
#define TAMREL_DAQ_API __attribute__((visibility("default")))
#else
#define TAMREL_DAQ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Opaque session handle. */
typedef struct TamrelDaqSession *TamrelDaqHandle;

/** Status codes. Their numeric values are part of the interface. */
enum TamrelDaqStatus {
    TAMREL_DAQ_OK = 0,
    TAMREL_DAQ_ERR_INVALID_ARGUMENT = -1, /**< bad handle, NULL pointer, value out of domain */
    TAMREL_DAQ_ERR_NOT_FOUND = -2,        /**< no instrument found; no valid TEDS sensor */
    TAMREL_DAQ_ERR_FAILED = -3,           /**< I/O, protocol or device failure */
    TAMREL_DAQ_ERR_TIMEOUT = -4,          /**< a wait ran out */
    TAMREL_DAQ_ERR_BUSY = -5,             /**< the port is busy or occupied */
    TAMREL_DAQ_ERR_INVALID_STATE = -6,    /**< wrong acquisition state, or refused now */
    TAMREL_DAQ_ERR_UNSUPPORTED = -7,      /**< the data source lacks the feature */
    TAMREL_DAQ_ERR_BUFFER_TOO_SMALL = -9, /**< the part that fits has been written */
    TAMREL_DAQ_ERR_UNKNOWN = -10          /**< an unexpected internal failure */
};

/** Scaling modes (values of TamrelDaqScalingMode, a 32-bit integer). */
typedef int32_t TamrelDaqScalingMode;
enum TamrelDaqScalingModeValue {
    TAMREL_DAQ_SCALING_AUTO = 0,      /**< request only: pick the best available scale */
    TAMREL_DAQ_SCALING_NAMEPLATE = 1, /**< sensor nameplate (or TEDS), falling back to raw */
    TAMREL_DAQ_SCALING_PORTABLE = 2,  /**< multi-point calibration stored on the instrument */
    TAMREL_DAQ_SCALING_RAW = 3        /**< raw converter codes */
};

/** Bits of TamrelDaqSample.flags. */
enum TamrelDaqSampleFlag {
    TAMREL_DAQ_SAMPLE_ALARM = 0x01,        /**< the instrument marked the sample */
    TAMREL_DAQ_SAMPLE_GAP = 0x02,          /**< samples are missing just before this one */
    TAMREL_DAQ_SAMPLE_SIMULATED = 0x04,    /**< synthesised by the simulator */
    TAMREL_DAQ_SAMPLE_OUT_OF_RANGE = 0x08, /**< outside the scale's calibrated range */
    TAMREL_DAQ_SAMPLE_NOT_FINITE = 0x10    /**< the scaled value is not finite */
};

/** One sample (24 bytes). */
typedef struct TamrelDaqSample {
    double time_s;  /**< seconds since the start of acquisition */
    double value;   /**< scaled value minus the tare offset (raw reading in raw mode) */
    int32_t raw;    /**< raw reading, rounded half away from zero */
    uint32_t flags; /**< TAMREL_DAQ_SAMPLE_* bits */
} TamrelDaqSample;

/** Acquisition statistics (32 bytes). */
typedef struct TamrelDaqStats {
    uint64_t samples_total;   /**< samples queued since the last start */
    uint64_t samples_dropped; /**< samples discarded because the ring was full (not those a call discards) */
    uint64_t samples_invalid; /**< queued samples with ALARM or NOT_FINITE */
    uint32_t queued;          /**< samples waiting to be read now */
    uint32_t queue_capacity;  /**< always 131072 */
} TamrelDaqStats;

/** Sensor nameplate of a bridge sensor (24 bytes). */
typedef struct TamrelDaqSensorConfig {
    uint8_t configured;          /**< get: 1 when a nameplate is in force; set: non-zero marks it as set */
    uint8_t unit_code;           /**< engineering-unit code, see tamrel_daq_unit_symbol() */
    uint8_t direction;           /**< get only: loading direction of the sensor (0 or 1) */
    uint8_t reserved;            /**< zero */
    uint32_t sensor_serial;      /**< sensor serial number, 0 = none */
    double sensitivity_mv_per_v; /**< rated output in mV/V */
    double range;                /**< rated capacity in the unit of unit_code */
} TamrelDaqSensorConfig;

/** Decoded TEDS of the attached sensor (176 bytes). */
typedef struct TamrelDaqTeds {
    uint8_t present;             /**< 1 when a TEDS was read without error */
    uint8_t error_code;          /**< 0 = read; 2 = the session offers no TEDS; else the instrument's code */
    uint8_t template_id;         /**< 33 for a bridge sensor, 0 when none was recognised */
    uint8_t unit_code;           /**< bridge template's unit code */
    uint8_t bridge_type;         /**< 0 quarter, 1 half, 2 full; 0xFF without a bridge template */
    uint8_t reserved[3];         /**< zero */
    uint16_t manufacturer_id;
    uint16_t model_number;
    uint32_t serial_number;      /**< 24 significant bits */
    double full_scale;
    double sensitivity_mv_per_v;
    double impedance_ohms;
    double excitation_volts;
    char unit[16];
    char calibration_date[16];
    char manufacturer[48];
    char model[48];
} TamrelDaqTeds;

/** Snapshot of a session (272 bytes). */
typedef struct TamrelDaqInfo {
    char uri[128];           /**< port path, or "simulator://rx7200" */
    char model[32];
    char vendor[32];
    char serial_number[32];
    char unit[16];           /**< unit of the scaled values */
    uint8_t firmware_major;
    uint8_t firmware_minor;
    uint8_t firmware_patch;
    uint8_t simulated;
    uint8_t acquiring;       /**< 1 while acquisition runs without a failure */
    uint8_t teds_present;
    uint8_t portable_calibration_stored;
    uint8_t preheat_supported;
    uint8_t preheat_enabled;
    uint8_t scaling_mode;    /**< active TamrelDaqScalingMode */
    uint16_t input_gain;
    uint8_t reserved[4];
    double sample_rate_hz;
    double tare_offset;
} TamrelDaqInfo;

/** One discovered instrument (192 bytes). */
typedef struct TamrelDaqDeviceInfo {
    char port[128];          /**< serial device path */
    char serial_number[64];  /**< USB serial number, possibly empty */
} TamrelDaqDeviceInfo;

/* ------------------------------------------------------------------------ */
/* Constant queries: never fail, never touch the last-error text.           */

/** SDK version text, "1.0.1". Static; never freed. */
TAMREL_DAQ_API const char *tamrel_daq_sdk_version(void);

/** Interface (ABI) version, 1. */
TAMREL_DAQ_API int32_t tamrel_daq_abi_version(void);

/**
 * This thread's last error text, "" when the last call succeeded.
 * Valid until this thread's next library call that clears or sets it.
 */
TAMREL_DAQ_API const char *tamrel_daq_last_error(void);

/**
 * Symbol of an engineering-unit code (codes 0 to 50, e.g. 4 gives "N"),
 * or "" for an unknown code. Static; never freed.
 */
TAMREL_DAQ_API const char *tamrel_daq_unit_symbol(uint8_t unit_code);

/* ------------------------------------------------------------------------ */
/* Discovery and sessions.                                                  */

/**
 * List the RX7200 instruments on the USB bus without opening them.
 *
 * @param[out] out_devices  Array of capacity records; may be NULL.
 * @param[in]  capacity     Number of records out_devices holds.
 * @param[out] out_count    Receives the number found (also beyond capacity).
 *                          Must not be NULL.
 * @return TAMREL_DAQ_OK (a small array is not an error: compare *out_count),
 *         or a negative status.
 */
TAMREL_DAQ_API int32_t tamrel_daq_discover(TamrelDaqDeviceInfo *out_devices, uint32_t capacity,
                                           uint32_t *out_count);

/**
 * List the instruments as one text: "path<TAB>serial" entries separated by
 * LF, no LF after the last.
 *
 * @param[out] out_ports  Buffer of size bytes; may be NULL.
 * @param[in]  size       Size of out_ports.
 * @param[out] out_count  Receives the number found. Must not be NULL.
 * @return TAMREL_DAQ_OK, TAMREL_DAQ_ERR_BUFFER_TOO_SMALL when the text was cut,
 *         or another negative status.
 */
TAMREL_DAQ_API int32_t tamrel_daq_discover_ports(char *out_ports, uint32_t size, uint32_t *out_count);

/**
 * Open an instrument: the one at port (a device path or a USB serial number),
 * or the first found when port is NULL or "". The port stays open and locked
 * until tamrel_daq_close().
 *
 * @param[out] out_handle  Receives the handle, NULL on failure. Must not be NULL.
 * @return TAMREL_DAQ_OK; TAMREL_DAQ_ERR_NOT_FOUND when no instrument is
 *         attached; TAMREL_DAQ_ERR_BUSY when the port is in use; another
 *         negative status otherwise.
 */
TAMREL_DAQ_API int32_t tamrel_daq_open(const char *port, TamrelDaqHandle *out_handle);

/**
 * Open the built-in simulator of an RX7200 with one bridge channel.
 *
 * @param[out] out_handle  Receives the handle, NULL on failure. Must not be NULL.
 * @return TAMREL_DAQ_OK or a negative status.
 */
TAMREL_DAQ_API int32_t tamrel_daq_open_simulator(TamrelDaqHandle *out_handle);

/**
 * Stop acquisition, release the instrument and free the session. NULL does
 * nothing. Queued samples are discarded. Leaves the last error untouched.
 */
TAMREL_DAQ_API void tamrel_daq_close(TamrelDaqHandle handle);

/**
 * Describe a session. No request goes to the instrument.
 *
 * @param[in]  handle       Open session.
 * @param[out] out_info  Receives the snapshot. Must not be NULL.
 * @return TAMREL_DAQ_OK or a negative status.
 */
TAMREL_DAQ_API int32_t tamrel_daq_get_info(TamrelDaqHandle handle, TamrelDaqInfo *out_info);

/* ------------------------------------------------------------------------ */
/* Acquisition.                                                             */

/**
 * Start acquisition (a no-op when it already runs). Clears the counters, a
 * stored failure of the previous run, and the queue: samples of the previous
 * run that were not read are discarded.
 *
 * @param[in]  handle       Open session.
 *
 * @return TAMREL_DAQ_OK or a negative status.
 */
TAMREL_DAQ_API int32_t tamrel_daq_start(TamrelDaqHandle handle);

/**
 * Stop acquisition. Samples queued before the stop remain readable, and a
 * failure of the background thread that no read has reported yet is still
 * reported once they are drained (until the next start). A tare under way
 * in another thread is interrupted at once and fails.
 *
 * An instrument that does not acknowledge the stop command (after one
 * retry) may still be acquiring: the session remembers it, and the next
 * tamrel_daq_stop(), tamrel_daq_start() or tamrel_daq_close() sends the
 * stop again.
 *
 * @param[in]  handle       Open session.
 *
 * @return TAMREL_DAQ_OK; TAMREL_DAQ_ERR_TIMEOUT when the instrument did not
 *         acknowledge the stop.
 */
TAMREL_DAQ_API int32_t tamrel_daq_stop(TamrelDaqHandle handle);

/**
 * Read up to max_samples queued samples, oldest first, waiting up to
 * timeout_ms for the first one (0 never waits). A time-out while acquiring
 * is not an error: it returns TAMREL_DAQ_OK with *out_count 0.
 *
 * @param[in]  handle       Open session.
 * @param[out] out_samples  Array of max_samples records; may be NULL only when
 *                          max_samples is 0.
 * @param[out] out_count    Receives the number copied. Must not be NULL.
 * @return TAMREL_DAQ_OK; TAMREL_DAQ_ERR_INVALID_STATE when stopped with an
 *         empty queue; the stored failure of the background thread once the
 *         queue is drained; another negative status.
 */
TAMREL_DAQ_API int32_t tamrel_daq_read(TamrelDaqHandle handle, TamrelDaqSample *out_samples,
                                       uint32_t max_samples, uint32_t *out_count, uint32_t timeout_ms);

/**
 * Return the newest queued sample and discard the older ones, waiting up to
 * timeout_ms for one. The discarded samples are not counted as dropped.
 *
 * @param[in]  handle       Open session.
 * @param[out] out_sample  Receives the sample. Must not be NULL.
 * @return TAMREL_DAQ_OK; TAMREL_DAQ_ERR_TIMEOUT when nothing arrived; as
 *         tamrel_daq_read() otherwise.
 */
TAMREL_DAQ_API int32_t tamrel_daq_read_latest(TamrelDaqHandle handle, TamrelDaqSample *out_sample,
                                              uint32_t timeout_ms);

/**
 * Like tamrel_daq_read(), but scatter the fields into separate arrays of
 * max_samples entries. Each array may be NULL; the samples are consumed even
 * when all are NULL.
 *
 * @param[in]  handle       Open session.
 * @param[out] out_count  Receives the number consumed. Must not be NULL.
 * @return as tamrel_daq_read().
 */
TAMREL_DAQ_API int32_t tamrel_daq_read_arrays(TamrelDaqHandle handle, double *out_times,
                                              double *out_values, int32_t *out_raw, uint32_t *out_flags,
                                              uint32_t max_samples, uint32_t *out_count,
                                              uint32_t timeout_ms);

/**
 * Get the acquisition counters.
 *
 * @param[in]  handle       Open session.
 * @param[out] out_stats  Receives the counters. Must not be NULL.
 * @return TAMREL_DAQ_OK or a negative status.
 */
TAMREL_DAQ_API int32_t tamrel_daq_get_stats(TamrelDaqHandle handle, TamrelDaqStats *out_stats);

/* ------------------------------------------------------------------------ */
/* Scaling and tare.                                                        */

/**
 * Request a scaling mode (TAMREL_DAQ_SCALING_*). Allowed while acquiring.
 * Installing a different scale resets the tare and empties the queue, whose
 * samples were in the old units.
 *
 * @param[in]  handle       Open session.
 *
 * @return TAMREL_DAQ_OK; TAMREL_DAQ_ERR_INVALID_ARGUMENT for a value outside
 *         0 to 3; TAMREL_DAQ_ERR_INVALID_STATE when the portable calibration
 *         cannot be used. A refused call changes nothing (the request is not
 *         kept).
 */
TAMREL_DAQ_API int32_t tamrel_daq_set_scaling_mode(TamrelDaqHandle handle, TamrelDaqScalingMode mode);

/**
 * Get the scaling mode in force (1, 2 or 3).
 *
 * @param[in]  handle       Open session.
 * @param[out] out_mode  Receives the mode. Must not be NULL.
 * @return TAMREL_DAQ_OK or a negative status.
 */
TAMREL_DAQ_API int32_t tamrel_daq_get_scaling_mode(TamrelDaqHandle handle, TamrelDaqScalingMode *out_mode);

/**
 * Zero the measurement from live data. With duration_s <= 0 the offset is
 * the newest valid sample (waiting up to 2 s for one); otherwise it is the
 * average over duration_s seconds (at most 10 s). Samples queued before and
 * during the tare are discarded (also by a failed averaging tare, for those it
 * drained); readers see only samples queued after it.
 *
 * An averaging tare needs samples over its whole window: when the stream
 * pauses for much longer than the sample rate implies (four sample periods,
 * at least 1 s) it fails rather than average part of the window.
 * tamrel_daq_stop() from another thread interrupts it at once.
 *
 * @param[in]  handle       Open session.
 * @param[out] out_offset  Receives the new offset; may be NULL.
 * @return TAMREL_DAQ_OK; TAMREL_DAQ_ERR_INVALID_STATE when not acquiring or
 *         when a stop interrupted it; TAMREL_DAQ_ERR_TIMEOUT when no
 *         valid sample arrived; TAMREL_DAQ_ERR_FAILED when the stream stalled
 *         in the window; the stored failure of the background thread. A
 *         failed tare keeps the old offset.
 */
TAMREL_DAQ_API int32_t tamrel_daq_tare(TamrelDaqHandle handle, double *out_offset, double duration_s);

/**
 * Set the tare offset directly; queued samples are adjusted to it.
 *
 * @param[in]  handle       Open session.
 *
 * @return TAMREL_DAQ_OK; TAMREL_DAQ_ERR_INVALID_ARGUMENT when offset is not finite.
 */
TAMREL_DAQ_API int32_t tamrel_daq_set_tare_offset(TamrelDaqHandle handle, double offset);

/** Same as tamrel_daq_set_tare_offset(handle, 0). */
TAMREL_DAQ_API int32_t tamrel_daq_clear_tare(TamrelDaqHandle handle);

/* ------------------------------------------------------------------------ */
/* Sample rate, sensor and excitation.                                      */

/**
 * The library's list of 15 sample rates in hertz, 2.5 to 38400. Needs no session.
 *
 * @param[out] out_rates  Array of capacity entries; may be NULL.
 * @param[out] out_count  Receives 15. Must not be NULL.
 * @return TAMREL_DAQ_OK, or TAMREL_DAQ_ERR_BUFFER_TOO_SMALL after filling
 *         a non-empty array that holds fewer than 15.
 */
TAMREL_DAQ_API int32_t tamrel_daq_supported_rates(double *out_rates, uint32_t capacity, uint32_t *out_count);

/**
 * The sample rates the session's channel accepts, in hertz.
 *
 * @param[in]  handle       Open session.
 * @param[out] out_rates  Array of capacity entries; may be NULL.
 * @param[out] out_count  Receives the number of rates. Must not be NULL.
 * @return TAMREL_DAQ_OK, or TAMREL_DAQ_ERR_BUFFER_TOO_SMALL after filling
 *         what fits.
 */
TAMREL_DAQ_API int32_t tamrel_daq_get_supported_rates(TamrelDaqHandle handle, double *out_rates,
                                                      uint32_t capacity, uint32_t *out_count);

/**
 * Choose the sample rate: the first supported rate within 0.05 Hz of rate_hz.
 * Only while stopped. When the new rate changes the scale, the tare is reset
 * and samples still queued from before the stop are discarded.
 *
 * @param[in]  handle       Open session.
 *
 * @return TAMREL_DAQ_OK; TAMREL_DAQ_ERR_INVALID_ARGUMENT for a rate that is
 *         not positive or not supported; TAMREL_DAQ_ERR_INVALID_STATE while
 *         acquiring; another negative status. A refused call leaves the
 *         rate, the scale, the tare and the queue as they were (unless the
 *         instrument also fails to take its previous rate back).
 */
TAMREL_DAQ_API int32_t tamrel_daq_set_sample_rate(TamrelDaqHandle handle, double rate_hz);

/**
 * Get the current sample rate of a session.
 *
 * @param[in]  handle       Open session.
 * @param[out] out_rate_hz  Receives the rate in hertz. Must not be NULL.
 * @return TAMREL_DAQ_OK or a negative status.
 */
TAMREL_DAQ_API int32_t tamrel_daq_get_sample_rate(TamrelDaqHandle handle, double *out_rate_hz);

/**
 * Get the sensor nameplate in force (all zeros when none is).
 *
 * @param[in]  handle       Open session.
 * @param[out] out_config  Receives the nameplate. Must not be NULL.
 * @return TAMREL_DAQ_OK or a negative status.
 */
TAMREL_DAQ_API int32_t tamrel_daq_get_sensor(TamrelDaqHandle handle, TamrelDaqSensorConfig *out_config);

/**
 * Set the sensor nameplate and rescale. Replaces a nameplate taken from
 * TEDS. Only while stopped. When the scale changes, the tare is reset and
 * samples still queued from before the stop are discarded.
 *
 * @param[in]  handle       Open session.
 * @param[in] config  The nameplate. Must not be NULL.
 * @return TAMREL_DAQ_OK; TAMREL_DAQ_ERR_INVALID_ARGUMENT for an unusable
 *         nameplate; TAMREL_DAQ_ERR_INVALID_STATE while acquiring, or when
 *         the scaling mode asked for cannot scale with the new nameplate;
 *         another negative status. A refused call changes nothing: the
 *         nameplate in force (also one taken from TEDS), the scale, the tare
 *         and the queue stay as they were (unless the instrument also fails
 *         to take its previous nameplate back, or had none).
 */
TAMREL_DAQ_API int32_t tamrel_daq_set_sensor(TamrelDaqHandle handle, const TamrelDaqSensorConfig *config);

/**
 * Whether the bridge excitation preheat is on.
 *
 * @param[in]  handle       Open session.
 * @param[out] out_enabled  Receives 1 or 0. Must not be NULL.
 * @return TAMREL_DAQ_OK or a negative status.
 */
TAMREL_DAQ_API int32_t tamrel_daq_get_excitation_preheat(TamrelDaqHandle handle, int *out_enabled);

/**
 * Switch the bridge excitation preheat (non-zero means on). Has no effect on
 * the simulator.
 *
 * @param[in]  handle       Open session.
 *
 * @return TAMREL_DAQ_OK; TAMREL_DAQ_ERR_UNSUPPORTED when the instrument's
 *         firmware lacks the feature; another negative status.
 */
TAMREL_DAQ_API int32_t tamrel_daq_set_excitation_preheat(TamrelDaqHandle handle, int enabled);

/* ------------------------------------------------------------------------ */
/* TEDS.                                                                    */

/**
 * Read the sensor's TEDS. A session without TEDS is not an error: the record
 * comes back with present 0 and error_code 2. Only while stopped.
 *
 * @param[in]  handle       Open session.
 * @param[out] out_teds  Receives the record. Must not be NULL.
 * @return TAMREL_DAQ_OK; TAMREL_DAQ_ERR_INVALID_STATE while acquiring;
 *         another negative status.
 */
TAMREL_DAQ_API int32_t tamrel_daq_read_teds(TamrelDaqHandle handle, TamrelDaqTeds *out_teds);

/**
 * Take the sensor nameplate from the TEDS and scale with it (nothing is
 * written to the instrument). It stays in force until tamrel_daq_set_sensor().
 * Only while stopped. When the scale changes, the tare is reset and samples
 * still queued from before the stop are discarded.
 *
 * @param[in]  handle       Open session.
 *
 * @return TAMREL_DAQ_OK; TAMREL_DAQ_ERR_UNSUPPORTED when the session offers
 *         no TEDS; TAMREL_DAQ_ERR_NOT_FOUND without a valid bridge TEDS;
 *         TAMREL_DAQ_ERR_INVALID_STATE while acquiring; another negative
 *         status. A refused call changes nothing: the nameplate in force, the
 *         requested scaling mode, the scale, the tare and the queue stay as
 *         they were.
 */
TAMREL_DAQ_API int32_t tamrel_daq_apply_teds(TamrelDaqHandle handle);

#ifdef __cplusplus
}
#endif

#endif /* TAMREL_DAQ_H */
