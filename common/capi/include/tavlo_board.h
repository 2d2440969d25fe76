/* libTAVLOBoard: the board's rules as C calls, for any language that can call
 * C (Python's ctypes, C#'s P/Invoke, LabVIEW's call-library node, MATLAB's
 * loadlibrary). The same code serves the tavlo command and tavlo-scpid:
 * the table of quantities, the limit checks (with the limits set in the same
 * call), the safe order of settings, the slot choice and the scan, the
 * read-back, turning everything off, identity and housekeeping.
 *
 * Every call that touches the board takes its slot and selects it first.
 * The adapter under these calls is one per process: each call runs alone,
 * and calls from several threads take turns in the order they came (the
 * library's own fair lock), so threads may share it. Each thread has its
 * own last error.
 *
 * Status: 0 success; 1..13 the adapter's status of a failed call, 1000 and
 * 1001 the driver's own (see korvan.h, tavlo.h); 2001.. this library's own
 * (below). After a failure TAVLOBoard_ErrorText gives the line the tools
 * print, TAVLOBoard_ErrorCall each failed call with the adapter's texts. */
#ifndef TAVLO_BOARD_H
#define TAVLO_BOARD_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TAVLOBOARD_API __attribute__((visibility("default")))
#else
#define TAVLOBOARD_API
#endif

#define TAVLOBOARD_OK 0
#define TAVLOBOARD_E_SYNTAX 2001    /* a text not understood: slot, port */
#define TAVLOBOARD_E_REFUSED 2002   /* a value beyond a limit, a channel beyond the count: nothing sent */
#define TAVLOBOARD_E_NO_BOARD 2003  /* the scan found no board */
#define TAVLOBOARD_E_AMBIGUOUS 2004 /* the scan found several boards and none was chosen */
#define TAVLOBOARD_E_FAILED 2005    /* anything else */
#define TAVLOBOARD_E_ARGUMENT 2006  /* null pointer, unknown kind, quantity or index */

/* Output kinds. */
#define TAVLOBOARD_ANALOG 0
#define TAVLOBOARD_POWER 1
#define TAVLOBOARD_DIGITAL 2

/* Quantities: their indices in each kind's table (TAVLOBoard_GetQuantity gives
   name, unit and steps). */
#define TAVLOBOARD_ANALOG_VOLT 0     /* V */
#define TAVLOBOARD_ANALOG_MIN 1      /* V, the channel's own lower limit */
#define TAVLOBOARD_ANALOG_MAX 2      /* V, its upper limit */
#define TAVLOBOARD_ANALOG_ON 3       /* 0 off, 1 on */
#define TAVLOBOARD_POWER_VOLT 0      /* V */
#define TAVLOBOARD_POWER_CURR 1      /* A */
#define TAVLOBOARD_POWER_MIN 2       /* V */
#define TAVLOBOARD_POWER_MAX 3       /* V */
#define TAVLOBOARD_POWER_CURRMAX 4   /* A, the channel's current limit */
#define TAVLOBOARD_POWER_ON 5
#define TAVLOBOARD_DIGITAL_ON 0

/* Where a quantity goes in the safe order: off first, limits, setpoints, on last. */
#define TAVLOBOARD_ROLE_STATE 0
#define TAVLOBOARD_ROLE_LIMIT 1
#define TAVLOBOARD_ROLE_SETPOINT 2

#define TAVLOBOARD_TEXT_SIZE 512

/* Major version in the high byte, minor in the low; and "1.0.0". */
TAVLOBOARD_API uint16_t TAVLOBoard_Version(void);
TAVLOBOARD_API const char *TAVLOBoard_VersionText(void);

/* ---- the last error of this thread ---- */

/* One failed driver or adapter call. */
typedef struct TAVLOBoard_Call {
    int32_t status;
    char function[64];                      /* "TAVLO_SetPowerState" */
    char message[TAVLOBOARD_TEXT_SIZE];     /* the adapter's text of what failed */
    char io_message[TAVLOBOARD_TEXT_SIZE];  /* its low-level cause */
    char what[32];                          /* when turning off: the output ("power 2"), else "" */
} TAVLOBoard_Call;

/* A refused setting. */
typedef struct TAVLOBoard_Refusal {
    int32_t kind;
    uint32_t channel;   /* 1-based */
    int32_t quantity;   /* index in the kind's table */
    int32_t hardware;   /* 1: beyond the board's hardware limits; 0: beyond the channel's own */
    int32_t lower;      /* the quantity (index) of the channel bounding it from below, -1 none */
    int32_t upper;      /* ... from above, -1 none */
    double value;       /* as requested */
    double low, high;   /* the range it had to be in */
} TAVLOBoard_Refusal;

/* The status of this thread's last failed call of this library (0: none). */
TAVLOBOARD_API int32_t TAVLOBoard_ErrorStatus(void);
/* Its text as the tools print it, cut to size; returns the full length
   (snprintf's rule: a larger buffer takes the rest). */
TAVLOBOARD_API size_t TAVLOBoard_ErrorText(char *buffer, size_t size);
/* How many driver or adapter calls failed (turning off reports each). */
TAVLOBOARD_API uint32_t TAVLOBoard_ErrorCallCount(void);
TAVLOBOARD_API int32_t TAVLOBoard_ErrorCall(uint32_t index, TAVLOBoard_Call *call);
/* TAVLOBOARD_E_REFUSED for a limit: what was refused (else TAVLOBOARD_E_ARGUMENT). */
TAVLOBOARD_API int32_t TAVLOBoard_ErrorRefusal(TAVLOBoard_Refusal *refusal);
/* With NO_BOARD or AMBIGUOUS from a slot choice: the slots the scan found. */
TAVLOBOARD_API uint32_t TAVLOBoard_ErrorSlots(uint8_t *slots, uint32_t size);

/* ---- the table of quantities ---- */

typedef struct TAVLOBoard_Quantity {
    const char *name;     /* "volt", "curr", "min", "max", "currmax", "on" */
    const char *label;    /* "voltage", "current limit", ... */
    const char *unit;     /* "V", "A", "" for a state */
    int32_t role;         /* TAVLOBOARD_ROLE_... */
    int32_t steps;        /* the board's steps per unit: 100 (10 mV), 1000 (1 mA), 1 for a state */
    const char *get_name; /* the driver calls */
    const char *set_name;
} TAVLOBoard_Quantity;

/* Every quantity of a kind in a fixed order (analog volt, min, max, on;
   power volt, curr, min, max, currmax, on; digital on); -1 for a bad kind.
   The texts are the library's own and live as long as it is loaded. */
TAVLOBOARD_API int32_t TAVLOBoard_QuantityCount(int32_t kind);
TAVLOBOARD_API int32_t TAVLOBoard_GetQuantity(int32_t kind, int32_t index, TAVLOBoard_Quantity *quantity);

/* ---- the port and the slot ---- */

/* Opens the adapter on a KORVAN_PORT text; NULL takes the environment's. The
   environment is left as it was. An adapter of another major version is
   refused (TAVLOBOARD_E_FAILED, the text names both versions). While
   tavlo-scpid owns the bus, every later call goes through it (its local
   socket) and keeps its meaning, statuses and texts; the server's rules apply
   (a change it refuses fails with TAVLOBOARD_E_FAILED, the text naming why).
   A socket that refuses this user fails with status 9 (KORVAN_E_ACCESS). */
TAVLOBOARD_API int32_t TAVLOBoard_Open(const char *port);
/* Who the calls go through: "tavlo-scpid (pid 4242)", "" when the port is
   open directly. Cut to size like TAVLOBoard_ErrorText; returns the full
   length. */
TAVLOBOARD_API size_t TAVLOBoard_Owner(char *buffer, size_t size);
/* A slot number from text: 123, 7Bh, 0x7B, 1111011b. */
TAVLOBOARD_API int32_t TAVLOBoard_ParseSlot(const char *text, uint8_t *slot);
/* The slot to use: slot_text if not NULL, else TAVLO_SLOT, else the one board
   a scan finds (NO_BOARD, AMBIGUOUS otherwise). */
TAVLOBOARD_API int32_t TAVLOBoard_ChooseSlot(const char *slot_text, uint8_t *slot);
/* Every slot 0..255 with a board, in order, into slots[256]; *count of them.
   A slot the port cannot select, where nothing answers, or where something
   takes the probe but not the identification query holds no board; any other
   failure ends the scan. */
TAVLOBOARD_API int32_t TAVLOBoard_Scan(uint8_t *slots, uint32_t *count);
/* By the same rule: is there a board in the slot? */
TAVLOBOARD_API int32_t TAVLOBoard_Present(uint8_t slot, uint8_t *found);
/* The plain presence check of one slot: every failure is an error. */
TAVLOBOARD_API int32_t TAVLOBoard_Check(uint8_t slot, uint8_t *found);

/* ---- reading ---- */

typedef struct TAVLOBoard_Capabilities {
    uint32_t analog_count;
    double analog_min, analog_max;  /* V */
    uint32_t power_count;
    double power_min, power_max;    /* V */
    double power_currmax;           /* A */
    uint32_t digital_count;
} TAVLOBoard_Capabilities;

typedef struct TAVLOBoard_Identity {
    char product_id[81];
    uint32_t product_number;
    uint16_t firmware_version;  /* major in the high byte */
    char firmware_text[16];     /* "1.05" */
    char firmware_date[16];
} TAVLOBoard_Identity;

/* A reading the board lacks has its has_ flag 0. */
typedef struct TAVLOBoard_Housekeeping {
    double supply_5v, supply_3v;  /* V */
    double temperature_c;         /* degrees Celsius */
    int32_t has_5v, has_3v, has_temperature;
} TAVLOBoard_Housekeeping;

TAVLOBOARD_API int32_t TAVLOBoard_ReadCapabilities(uint8_t slot, TAVLOBoard_Capabilities *caps);
TAVLOBOARD_API int32_t TAVLOBoard_ReadIdentity(uint8_t slot, TAVLOBoard_Identity *identity);
TAVLOBOARD_API int32_t TAVLOBoard_ReadHousekeeping(uint8_t slot, TAVLOBoard_Housekeeping *housekeeping);
TAVLOBOARD_API int32_t TAVLOBoard_ReadUptime(uint8_t slot, double *seconds);
/* One quantity of one channel (1-based) in one exchange, in whole steps;
   a state reads 0 or 1. */
TAVLOBOARD_API int32_t TAVLOBoard_Read(uint8_t slot, int32_t kind, uint32_t channel, int32_t quantity,
                                       double *value);
/* The same as a return value, for callers where an output argument costs (a
   language binding's hot path): NaN when the read failed, with this thread's
   last error telling why. */
TAVLOBOARD_API double TAVLOBoard_ReadValue(uint8_t slot, int32_t kind, uint32_t channel, int32_t quantity);
/* Every quantity of the channel, in the table's order, into values[count]
   (count: TAVLOBoard_QuantityCount(kind)). */
TAVLOBOARD_API int32_t TAVLOBoard_ReadChannel(uint8_t slot, int32_t kind, uint32_t channel, double *values,
                                              uint32_t count);

/* ---- writing ---- */

typedef struct TAVLOBoard_Setting {
    int32_t quantity;  /* index in the kind's table */
    double value;      /* V, A, or 0/1 for a state */
} TAVLOBoard_Setting;

/* Checks the settings of one channel against the board's limits (caps) and
   the channel's own limits as they will be after this call, then writes them
   in the safe order: off, limits (so the minimum never passes the maximum),
   setpoints, on. Reads the channel's limits first when a value is set; reads
   nothing back. Nothing is sent when a check fails (TAVLOBOARD_E_REFUSED). */
TAVLOBOARD_API int32_t TAVLOBoard_Apply(uint8_t slot, const TAVLOBoard_Capabilities *caps, int32_t kind,
                                        uint32_t channel, const TAVLOBoard_Setting *settings, uint32_t count);

/* The slew rate of one setpoint (a voltage or current setpoint's quantity index) of a channel, in V/s or A/s
   (INFINITY: none): the owner of the bus (tavlo-scpid) ramps every later change of it at that rate. Refused
   (TAVLOBOARD_E_REFUSED, nothing sent) for a rate that is not above 0, a quantity that does not slew, and
   when no server owns the bus to ramp over time. */
TAVLOBOARD_API int32_t TAVLOBoard_SetSlew(uint8_t slot, int32_t kind, uint32_t channel, int32_t quantity, double rate);

/* The safe state: every power output off, then every analog output, then
   every digital output (a-c); setpoints and limits stay. Tries every output
   even when one fails. *switched_off (may be NULL): how many went off.
   Returns the first failed call's status; the error lists every one. */
TAVLOBOARD_API int32_t TAVLOBoard_SafeState(uint8_t slot, uint32_t *switched_off);

/* ---- channel names ---- */

/* The lab's names of channels (`tavlo name`): the list of the bus's owner
   while the port goes through it, else the names file (TAVLO_NAMES, else
   $XDG_CONFIG_HOME/tavlo/names). A name has at most 40 bytes. */
#define TAVLOBOARD_NAME_SIZE 64

/* The channel a name stands for ("heater bias", compared without case), as
   tavlo reads a CHANNEL that is no number. TAVLOBOARD_E_SYNTAX for a name no
   channel has; TAVLOBOARD_E_ARGUMENT for a text that reads as a number or a
   list ("3", "1-3": numbers are passed as numbers). */
TAVLOBOARD_API int32_t TAVLOBoard_ChannelOf(int32_t kind, const char *text, uint32_t *channel);
/* The channel's name into buffer (cut to size, always terminated); "" when
   it has none. */
TAVLOBOARD_API int32_t TAVLOBoard_ChannelName(int32_t kind, uint32_t channel, char *buffer, size_t size);
/* Names a channel of the board in slot; "" removes its name. Refused
   (TAVLOBOARD_E_SYNTAX, TAVLOBOARD_E_REFUSED) for a name that looks like a
   number, one another channel has, or a channel the board lacks. */
TAVLOBOARD_API int32_t TAVLOBoard_SetChannelName(uint8_t slot, int32_t kind, uint32_t channel, const char *name);

/* ---- sequences ---- */

/* A timed list of settings: the sequence file's text (CSV, header "dwell_s,analog1.volt,...", one step a row, an
   empty cell leaving that setting as it is, "# count=N|inf" and "# end=last|restore" lines before the header). */
typedef struct TAVLOBoard_Sequence TAVLOBoard_Sequence;

#define TAVLOBOARD_END_LAST 0    /* the last step's settings stay */
#define TAVLOBOARD_END_RESTORE 1 /* the settings the sequence touched go back to what they were */
#define TAVLOBOARD_END_OWN (-1)  /* for an abort: the sequence's own end setting */

/* Parses the file's text into *out (TAVLOBOARD_E_SYNTAX naming the line). Free it with TAVLOBoard_SequenceFree. */
TAVLOBOARD_API int32_t TAVLOBoard_SequenceParse(const char *text, TAVLOBoard_Sequence **out);
TAVLOBOARD_API void TAVLOBoard_SequenceFree(TAVLOBoard_Sequence *sequence);
/* count: passes through the steps, 0 for until aborted; end: TAVLOBOARD_END_LAST or _RESTORE; trigger: 1 for one
   step per TAVLOBoard_SequenceTrigger, 0 for each step after the one before has dwelt. */
TAVLOBOARD_API int32_t TAVLOBoard_SequenceConfigure(TAVLOBoard_Sequence *sequence, uint64_t count, int32_t end,
                                                    int32_t trigger);
/* The file's text of the sequence into text[size]; *needed (may be NULL): its length with the terminating zero. */
TAVLOBOARD_API int32_t TAVLOBoard_SequenceText(const TAVLOBoard_Sequence *sequence, char *text, size_t size,
                                               size_t *needed);
/* Checks every step against the board's capabilities and every channel's limits as the steps change them, and
   each dwell against the bus time of its writes; TAVLOBOARD_E_REFUSED with "step N: ..." in the error. */
TAVLOBOARD_API int32_t TAVLOBoard_SequenceCheck(uint8_t slot, const TAVLOBoard_Sequence *sequence);

typedef struct TAVLOBoard_SequenceProgress {
    uint64_t step;           /* counted from 1 across passes */
    uint64_t total;          /* 0: until aborted */
    double late_s;           /* how far after its planned time the step started */
    double left_s;           /* time left to the planned end; -1 when unknown */
    int32_t waiting_trigger; /* 1: reported before a wait for a trigger */
} TAVLOBoard_SequenceProgress;
typedef void (*TAVLOBoard_ProgressFn)(const TAVLOBoard_SequenceProgress *progress, void *user);

/* Checks, then runs the sequence in this thread until it ends or is aborted, then applies the end (an abort's own
   when it gave one). progress (may be NULL) hears each step on this thread. *aborted (may be NULL): 1 when aborted.
   Nothing is written when the check refuses. Trigger and abort may come from other threads while it runs; an abort
   that comes before the run ends it at once. */
TAVLOBOARD_API int32_t TAVLOBoard_SequenceRun(uint8_t slot, TAVLOBoard_Sequence *sequence,
                                              TAVLOBoard_ProgressFn progress, void *user, int32_t *aborted);
TAVLOBOARD_API int32_t TAVLOBoard_SequenceTrigger(TAVLOBoard_Sequence *sequence);
/* end: TAVLOBOARD_END_OWN, _LAST or _RESTORE. */
TAVLOBOARD_API int32_t TAVLOBoard_SequenceAbort(TAVLOBoard_Sequence *sequence, int32_t end);

#ifdef __cplusplus
}
#endif

#endif
