// Calling one event subscriber: shaping event data by the subscriber's RobContainData
// and the guarded OnChange call into the client.
//
// Callers hold the data handler's lock (the dispatch thread for events, the session
// worker for a stored value handed to a new subscriber), which keeps the subscriber
// record in place during the call. `callbacksDisabled` is the data handler's switch:
// the dispatch thread sets it while a reconnect re-subscribes, and while it is on no
// call reaches a client. Nothing a client throws leaves these functions: the throw is
// traced and the call counts as a success.
#pragma once

#include <atomic>

#include "eventdb/db_subscriber.h"
#include "idl/rob_types.h"
#include "platform/filetime.h"
#include "platform/hresult.h"
#include "platform/variant.h"

// Sets *out (which must own nothing) to `length` units of event data as a subscriber
// with `containData` receives them: Data: a string of exactly those units; BinaryData:
// a byte string of `length` bytes, one ANSI byte per unit; anything else: VT_EMPTY.
// A null `data` counts as `length` zero units. E_OUTOFMEMORY (out left VT_EMPTY) when
// the string cannot be made.
HRESULT ShapeEventData(RobContainData containData, const OLECHAR* data, UINT length, VARIANT* out);

// Hands the subscriber one value (from the database): OnChange with the value shaped
// for it. S_OK without a call while callbacks are disabled (the dirty flag is then
// left as it is); E_UNEXPECTED when the subscriber has no sink; E_OUTOFMEMORY when the
// data cannot be shaped (nobody called, the dirty flag kept); otherwise the dirty flag
// is cleared and the client's result is returned.
HRESULT CallSubscriberWithValue(CDbSubscriber& subscriber, ULONG eventId, const OLECHAR* data, UINT length,
                                const FILETIME& time, HRESULT status, const std::atomic<bool>& callbacksDisabled);

// Fills *record for CallSubscriberWithRecord: the subscriber's userDef, `data` itself
// (not copied; it stays the caller's) for a Data or BinaryData subscriber, VT_EMPTY
// for any other, and the event's time, status and id. E_POINTER for a null record;
// otherwise S_OK.
HRESULT InsertClientEventData(const CDbSubscriber& subscriber, ULONG eventId, BSTR data, HRESULT status,
                              const FILETIME& time, RobEventData* record);

// Hands the subscriber a record filled by InsertClientEventData. For a BinaryData
// subscriber the record's string is replaced for the call by its ANSI byte string and
// put back afterwards. Results as CallSubscriberWithValue; E_POINTER for a null record.
// *clientCalled (when given) tells whether the result is the client's own, that is
// whether its OnChange was called.
HRESULT CallSubscriberWithRecord(CDbSubscriber& subscriber, RobEventData* record,
                                 const std::atomic<bool>& callbacksDisabled, bool* clientCalled = nullptr);
