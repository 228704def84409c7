// The message types of the management and index-server schemas.
//
// Each type is a CNMessageBase with no data of its own: a default-constructed object is an empty
// message of the type's (family, type) pair, and an object built from another message (copied or
// moved) keeps that message's pair and fields. The latter is what lets a list read from XML, or built
// as one type, be read back as another (CNMessageBase::getlistobject).
//
// The pairs of the list element types (App::ClientInfo, App::UserCapability, App::SyncWebFolderInfo,
// EVGui::AnalyticsEngine, Tz8ContentIndexing::Error, GResultItem, NameValueMap) are ours: such
// elements are only ever reached through their list field, never by their pair, so the values below
// need only be stable. The field addresses of every type are in message_fields.h.
#pragma once

#include <utility>

#include "cn_message.h"

#define IIFACE_MESSAGE_TYPE(Name, Family, Type)                                         \
  struct Name : CNMessageBase {                                                         \
    static constexpr int kFamily = Family;                                              \
    static constexpr int kType = Type;                                                  \
    Name() : CNMessageBase(Family, Type) {}                                             \
    explicit Name(const CNMessageBase& other) : CNMessageBase(other) {}                 \
    explicit Name(CNMessageBase&& other) noexcept : CNMessageBase(std::move(other)) {}  \
  }

namespace App {
IIFACE_MESSAGE_TYPE(GetClientPropertiesRequest, 30, 800);
IIFACE_MESSAGE_TYPE(GetClientPropertiesResponse, 30, 801);
IIFACE_MESSAGE_TYPE(GetSyncWebFolderReq, 30, 401);
IIFACE_MESSAGE_TYPE(GetSyncWebFolderResp, 30, 402);
// The entity list of a client-properties request (the clients asked about).
IIFACE_MESSAGE_TYPE(ClientEntityList, 30, 290);
// One client of a client-properties response (list element).
IIFACE_MESSAGE_TYPE(ClientInfo, 30, 802);
// A client's properties, its indexing settings and its index-server association: the chain from a
// ClientInfo down to the index server's entity and the client's users.
IIFACE_MESSAGE_TYPE(ClientProps, 30, 161);
IIFACE_MESSAGE_TYPE(IndexingSettings, 30, 480);
IIFACE_MESSAGE_TYPE(IndexServerAssociation, 30, 486);
// One user of an index-server association (list element).
IIFACE_MESSAGE_TYPE(UserCapability, 30, 487);
// One sync web folder of a sync-folder response (list element).
IIFACE_MESSAGE_TYPE(SyncWebFolderInfo, 30, 403);
}  // namespace App

namespace EVGui {
IIFACE_MESSAGE_TYPE(AnalyticsEngineClientID, 13, 206);
IIFACE_MESSAGE_TYPE(IndexServerList, 13, 1052);
// One index server of an IndexServerList (list element).
IIFACE_MESSAGE_TYPE(AnalyticsEngine, 13, 1053);
}  // namespace EVGui

namespace RkEntities {
IIFACE_MESSAGE_TYPE(GenericEntity, 18, 46);
IIFACE_MESSAGE_TYPE(UserEntity, 18, 15);
// A client named by its client id.
IIFACE_MESSAGE_TYPE(ClientEntity, 18, 4);
// A sync folder named by its number.
IIFACE_MESSAGE_TYPE(FolderEntity, 18, 91);
}  // namespace RkEntities

namespace Tz8ContentIndexing {
// Request.
IIFACE_MESSAGE_TYPE(RKSearchReq, 14, 169);
IIFACE_MESSAGE_TYPE(SearchCriteria, 14, 157);
IIFACE_MESSAGE_TYPE(KeywordQuery, 14, 154);
IIFACE_MESSAGE_TYPE(RKSearchGroup, 14, 151);
IIFACE_MESSAGE_TYPE(FilterClause, 14, 150);
IIFACE_MESSAGE_TYPE(FieldValue, 14, 146);
IIFACE_MESSAGE_TYPE(ValueList, 14, 127);
IIFACE_MESSAGE_TYPE(RKVeridonSecurityGroup, 14, 153);
IIFACE_MESSAGE_TYPE(CIServer, 14, 120);
IIFACE_MESSAGE_TYPE(RequestUser, 14, 1);
IIFACE_MESSAGE_TYPE(SearchProcessingInfo, 14, 159);
IIFACE_MESSAGE_TYPE(SearchParameters, 14, 158);
// Response.
IIFACE_MESSAGE_TYPE(RKSearchResp, 14, 171);
IIFACE_MESSAGE_TYPE(Error, 14, 172);        // list element
IIFACE_MESSAGE_TYPE(ResultSet, 14, 33);
IIFACE_MESSAGE_TYPE(GResultItem, 14, 34);   // list element
IIFACE_MESSAGE_TYPE(FileAttributes, 14, 32);
IIFACE_MESSAGE_TYPE(ExtraFields, 14, 26);
IIFACE_MESSAGE_TYPE(NameValueMap, 14, 27);  // list element

// The operator of a FieldValue filter.
enum IRBooleanOperator {
  IRBooleanOperator_SET = 0,     // the field has one of the values (a set of accepted codes)
  IRBooleanOperator_EQUALS = 2,  // exact match of one value, or a range of two (lower, upper)
  IRBooleanOperator_NOT = 4,     // negation; with the value "*": the field has no value
};
}  // namespace Tz8ContentIndexing

#undef IIFACE_MESSAGE_TYPE
