// The fixed identifiers of the remote sync source and of the sync server
// object it talks to. The client sends the class identifiers in registry form
// (upper-case digits in braces) over the wire, and the server compares the
// text it receives with the same constants, so both sides share this header.
// The member numbers are those the client invokes and the server answers;
// the names are what a name look-up on the server object resolves.
#pragma once

#include <cstdint>
#include <string_view>

namespace morvex {

// Interface implemented by TVXSync and used by TServSync.
inline constexpr std::string_view IID_ISyncSource = "{E9773F15-0392-4A8A-B8A6-D2926A1CEAD3}";
// Dispatch interface of the server object; reached by DISPID only.
inline constexpr std::string_view IID_ISyncServDisp = "{AFE614C6-0EE9-4D1E-92CC-950D422DBEED}";
// Class of the server object, named in the create-object request.
inline constexpr std::string_view SyncServerClassID = "{45A879B4-80B3-469B-9E07-FF1C56FF9803}";
// Class of the data interceptor handed to the connection. None is registered
// by default, so blocks travel unchanged.
inline constexpr std::string_view InterceptorClassID = "{2C2B9B01-1F0B-439D-9026-9025664A0310}";

static_assert(IID_ISyncSource.size() == 38 && SyncServerClassID.size() == 38 &&
              IID_ISyncServDisp.size() == 38 && InterceptorClassID.size() == 38);

// Members of ISyncServDisp.
inline constexpr int32_t DispSyncParams = 1;
inline constexpr int32_t DispGetFile = 2;
inline constexpr int32_t DispPutItem = 3;
inline constexpr int32_t DispGetItem = 4;

// The member names a GetIDsOfNames request may ask for, with their DISPIDs.
struct SyncServMember {
  std::string_view name;
  int32_t dispId;
};
inline constexpr SyncServMember SyncServMembers[] = {
    {"SyncParams", DispSyncParams},
    {"GetFile", DispGetFile},
    {"PutItem", DispPutItem},
    {"GetItem", DispGetItem},
};

// The port a server text without one connects to, and the server's default.
inline constexpr int SyncServerDefaultPort = 211;

}  // namespace morvex
