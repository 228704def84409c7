// The field addresses of the message types (message_types.h): one table for every end that builds or
// reads these messages (the library, the host channels, the reference server), so that what one end
// writes is exactly what the other reads.
//
// A field is addressed by two field numbers and two schema numbers: the class id of the message type
// that holds the field and the field's id. Where a field is only ever read through the getters that
// take the first field number alone (getint64, isSet), the second number is not part of the schema
// that reaches us; writers then use the first number for it as well.
#pragma once

#include "message_types.h"

struct FieldAddr {
  short f1;
  short f2;
  unsigned long cls;
  unsigned int fid;
};

// The (family, type) pair of a message type, for getObjectAccessor.
struct MsgPair {
  int family;
  int type;
};

template <class T>
constexpr MsgPair msg_pair() {
  return MsgPair{T::kFamily, T::kType};
}

// Class ids, by message type.
namespace msgc {
// Management: client properties.
constexpr unsigned long kGetClientPropertiesRequest = 516377915;
constexpr unsigned long kClientEntityList = 505284658;
constexpr unsigned long kGenericEntity = 311168122;
constexpr unsigned long kGetClientPropertiesResponse = 508170005;
constexpr unsigned long kClientInfo = 511888185;
constexpr unsigned long kClientProps = 517283352;
constexpr unsigned long kIndexingSettings = 504318793;
constexpr unsigned long kIndexServerAssociation = 519912596;
constexpr unsigned long kClientEntity = 305124270;
constexpr unsigned long kUserCapability = 512341859;
constexpr unsigned long kUserEntity = 310399918;
// Management: index server of a client.
constexpr unsigned long kAnalyticsEngineClientID = 226152334;
constexpr unsigned long kIndexServerList = 223303891;
constexpr unsigned long kAnalyticsEngine = 227081544;
// Management: sync web folder.
constexpr unsigned long kGetSyncWebFolderReq = 509216237;
constexpr unsigned long kGetSyncWebFolderResp = 518436961;
constexpr unsigned long kSyncWebFolderInfo = 514672053;
constexpr unsigned long kFolderEntity = 312844074;
// Web search request.
constexpr unsigned long kRKSearchReq = 0xef602a3;
constexpr unsigned long kSearchCriteria = 0xe86f8a2;
constexpr unsigned long kKeywordQuery = 0xe7add6e;
constexpr unsigned long kRKSearchGroup = 0xeead344;
constexpr unsigned long kFilterClause = 0xe3a8753;
constexpr unsigned long kFieldValue = 0xeac68b7;
constexpr unsigned long kValueList = 0xee9a151;
constexpr unsigned long kRKVeridonSecurityGroup = 0xede2a7c;
constexpr unsigned long kCIServer = 0xefcbf49;
constexpr unsigned long kRequestUser = 0xef34b39;
constexpr unsigned long kSearchProcessingInfo = 0xe18a649;
constexpr unsigned long kSearchParameters = 0xe0355d2;
// Web search response.
constexpr unsigned long kRKSearchResp = 0xeca526b;
constexpr unsigned long kError = 0xe01e1e8;
constexpr unsigned long kResultSet = 0xe000074;
constexpr unsigned long kGResultItem = 0xe000073;
constexpr unsigned long kFileAttributes = 0xee707f5;
constexpr unsigned long kExtraFields = 0xe606d3d;
constexpr unsigned long kNameValueMap = 0xed9d1f6;
}  // namespace msgc

// Field addresses, named <holding message><field>. The comment gives the kind and, for a nested
// message or a list of messages, its type.
namespace msgf {
// --- Management operation numbers (the operation a request is sent as).
constexpr unsigned long kOpClientProperties = 516377915;  // XMLHandler
constexpr unsigned long kOpIndexServerOfClient = 223303891;  // stored procedure
constexpr unsigned long kOpSyncWebFolder = 509216237;  // stored procedure

// --- App::GetClientPropertiesRequest
constexpr FieldAddr kClientPropsReqEntities{1, 1, msgc::kGetClientPropertiesRequest, 13163649};  // App::ClientEntityList
constexpr FieldAddr kClientEntityListEntities{1, 1, msgc::kClientEntityList, 10347491};  // list of RkEntities::GenericEntity
constexpr FieldAddr kGenericEntityClientId{17, 47, msgc::kGenericEntity, 2438726};  // int64: the client id
constexpr FieldAddr kGenericEntityKind{0, 0, msgc::kGenericEntity, 12041062};  // int64: 3 (a client)

// --- App::GetClientPropertiesResponse
constexpr FieldAddr kClientPropsRespClients{1, 1, msgc::kGetClientPropertiesResponse, 3693406};  // list of App::ClientInfo
constexpr FieldAddr kClientInfoProps{12, 12, msgc::kClientInfo, 13973367};  // App::ClientProps
constexpr FieldAddr kClientPropsIndexing{16, 16, msgc::kClientProps, 2642793};  // App::IndexingSettings
constexpr FieldAddr kIndexingSettingsAssociation{3, 3, msgc::kIndexingSettings, 13174399};  // App::IndexServerAssociation
constexpr FieldAddr kAssociationIndexServer{7, 7, msgc::kIndexServerAssociation, 4251317};  // RkEntities::ClientEntity
constexpr FieldAddr kAssociationUsers{3, 3, msgc::kIndexServerAssociation, 3471137};  // list of App::UserCapability
constexpr FieldAddr kUserCapabilityUser{1, 1, msgc::kUserCapability, 3599307};  // RkEntities::UserEntity
constexpr FieldAddr kUserEntityName{2, 5, msgc::kUserEntity, 1768694};  // string: the user name
constexpr FieldAddr kClientEntityClientId{0, 0, msgc::kClientEntity, 2438726};  // int64: the client id

// --- EVGui::AnalyticsEngineClientID (request) and EVGui::IndexServerList (response)
constexpr FieldAddr kAnalyticsClientIdEntity{3, 6, msgc::kAnalyticsEngineClientID, 14820064};  // RkEntities::ClientEntity
constexpr FieldAddr kAnalyticsClientIdPurpose{2, 2, msgc::kAnalyticsEngineClientID, 1655841};  // string: "NFS Index"
constexpr FieldAddr kIndexServerListServers{1, 1, msgc::kIndexServerList, 14350430};  // list of EVGui::AnalyticsEngine
constexpr FieldAddr kAnalyticsEngineCloudId{5, 5, msgc::kAnalyticsEngine, 10956336};  // int64: cloud id
constexpr FieldAddr kAnalyticsEngineKind{19, 19, msgc::kAnalyticsEngine, 2808093};  // int64: server kind (5: cloud)

// --- App::GetSyncWebFolderReq (request) and App::GetSyncWebFolderResp (response)
constexpr FieldAddr kSyncFolderReqFlag{4, 4, msgc::kGetSyncWebFolderReq, 8601172};  // int64: 1
constexpr FieldAddr kSyncFolderReqUser{5, 5, msgc::kGetSyncWebFolderReq, 3599307};  // RkEntities::UserEntity
constexpr FieldAddr kSyncFolderRespFolders{1, 1, msgc::kGetSyncWebFolderResp, 4296618};  // list of App::SyncWebFolderInfo
constexpr FieldAddr kSyncFolderInfoFolder{1, 1, msgc::kSyncWebFolderInfo, 8112263};  // RkEntities::FolderEntity
constexpr FieldAddr kFolderEntityNumber{0, 0, msgc::kFolderEntity, 11258882};  // int64: folder number

// --- Tz8ContentIndexing::RKSearchReq
constexpr FieldAddr kSearchReqNumeric{6, 6, msgc::kRKSearchReq, 0x3339a3};  // int64: 4
constexpr FieldAddr kSearchReqProcessingInfo{1, 1, msgc::kRKSearchReq, 0x537229};  // SearchProcessingInfo
constexpr FieldAddr kSearchReqCriteria{2, 2, msgc::kRKSearchReq, 0xeeb2aa};  // SearchCriteria
constexpr FieldAddr kSearchReqCiServers{7, 7, msgc::kRKSearchReq, 0xa7e55e};  // list of CIServer
constexpr FieldAddr kSearchReqUser{8, 8, msgc::kRKSearchReq, 0x767461};  // RequestUser
constexpr FieldAddr kCriteriaKeyword{1, 1, msgc::kSearchCriteria, 0xa1596e};  // KeywordQuery
constexpr FieldAddr kCriteriaQueryGroups{3, 3, msgc::kSearchCriteria, 0x96a014};  // list of RKSearchGroup
constexpr FieldAddr kCriteriaFilterGroups{4, 4, msgc::kSearchCriteria, 0x428543};  // list of RKSearchGroup
constexpr FieldAddr kCriteriaSecurityGroups{7, 7, msgc::kSearchCriteria, 0xd7cea8};  // list of RKVeridonSecurityGroup
constexpr FieldAddr kKeywordText{1, 1, msgc::kKeywordQuery, 0x751de9};  // string: "*"
constexpr FieldAddr kKeywordNumeric{2, 5, msgc::kKeywordQuery, 0x5869b9};  // int64: 2
constexpr FieldAddr kGroupNumeric{3, 3, msgc::kRKSearchGroup, 0x64a024};  // int64: 2
constexpr FieldAddr kGroupClause{4, 4, msgc::kRKSearchGroup, 0x8cb78};  // FilterClause
constexpr FieldAddr kClauseNumeric{3, 6, msgc::kFilterClause, 0x50455};  // int64: 2
constexpr FieldAddr kClauseFields{2, 5, msgc::kFilterClause, 0x10a3fb};  // list of FieldValue
constexpr FieldAddr kFieldValueName{1, 1, msgc::kFieldValue, 0xcea0fa};  // string: index field name
constexpr FieldAddr kFieldValueOp{3, 6, msgc::kFieldValue, 0x17403d};  // int64: IRBooleanOperator
constexpr FieldAddr kFieldValueValues{2, 5, msgc::kFieldValue, 0x7706bc};  // ValueList
constexpr FieldAddr kValueListItems{1, 1, msgc::kValueList, 0xe59d22};  // list of strings
constexpr FieldAddr kSecurityGroupSubclients{2, 2, msgc::kRKVeridonSecurityGroup, 0x62b5da};  // list of int32
constexpr FieldAddr kSecurityGroupFields{7, 7, msgc::kRKVeridonSecurityGroup, 0x9e1c9b};  // list of FieldValue
constexpr FieldAddr kCIServerCloud{2, 2, msgc::kCIServer, 0xa72e10};  // int64: cloud id
constexpr FieldAddr kRequestUserName{2, 5, msgc::kRequestUser, 0x1afcf6};  // string: user name
constexpr FieldAddr kProcessingInfoRows{1, 1, msgc::kSearchProcessingInfo, 0x39d730};  // int64
constexpr FieldAddr kProcessingInfoStart{2, 2, msgc::kSearchProcessingInfo, 0x88cf10};  // int64
constexpr FieldAddr kProcessingInfoParams{5, 5, msgc::kSearchProcessingInfo, 0xab486e};  // list of SearchParameters
constexpr FieldAddr kSearchParamName{1, 1, msgc::kSearchParameters, 0x58188d};  // string
constexpr FieldAddr kSearchParamValue{2, 5, msgc::kSearchParameters, 0xac9171};  // string

// --- Tz8ContentIndexing::RKSearchResp
constexpr FieldAddr kSearchRespErrors{1, 1, msgc::kRKSearchResp, 0xc873a3};  // list of Error
constexpr FieldAddr kSearchRespResults{7, 13, msgc::kRKSearchResp, 0xa43be5};  // ResultSet
constexpr FieldAddr kErrorCode{1, 1, msgc::kError, 0x9cb015};  // int64
constexpr FieldAddr kErrorText{2, 2, msgc::kError, 0xdb2b68};  // string
constexpr FieldAddr kResultSetItems{1, 1, msgc::kResultSet, 0xe560d0};  // list of GResultItem
constexpr FieldAddr kItemFullPath{2, 5, msgc::kGResultItem, 0x26afc1};  // string
constexpr FieldAddr kItemName{3, 9, msgc::kGResultItem, 0x25c627};  // string
constexpr FieldAddr kItemObjectGuid{24, 51, msgc::kGResultItem, 0x6cff96};  // string
constexpr FieldAddr kItemVersionGuid{37, 82, msgc::kGResultItem, 0xeb59c7};  // string
constexpr FieldAddr kItemParentGuid{46, 103, msgc::kGResultItem, 0x64ae53};  // string
constexpr FieldAddr kItemSize{33, 33, msgc::kGResultItem, 0x3ded18};  // int64
constexpr FieldAddr kItemAccessTime{101, 101, msgc::kGResultItem, 0xee2a51};  // int64
constexpr FieldAddr kItemModificationTime{34, 34, msgc::kGResultItem, 0xb73d36};  // int64
constexpr FieldAddr kItemCarried1{26, 26, msgc::kGResultItem, 0x8b7f1c};  // int64
constexpr FieldAddr kItemCarried2{39, 39, msgc::kGResultItem, 0xa9ef78};  // int64
constexpr FieldAddr kItemCarried3{40, 40, msgc::kGResultItem, 0x3ed070};  // int64
constexpr FieldAddr kItemFileAttributes{50, 110, msgc::kGResultItem, 0xe02fd5};  // FileAttributes
constexpr FieldAddr kItemExtraFields{26, 56, msgc::kGResultItem, 0xb71b84};  // ExtraFields
constexpr FieldAddr kAttrOwnerUid{1, 1, msgc::kFileAttributes, 0x83a01};  // string (decimal)
constexpr FieldAddr kAttrOwnerGid{2, 5, msgc::kFileAttributes, 0x9677cd};  // string (decimal)
constexpr FieldAddr kAttrMode{9, 9, msgc::kFileAttributes, 0x3339a3};  // int64
constexpr FieldAddr kAttrExtentPresent{10, 10, msgc::kFileAttributes, 0x2dce29};  // int64
constexpr FieldAddr kAttrChangeTime{12, 12, msgc::kFileAttributes, 0xed829d};  // int64
constexpr FieldAddr kAttrExtendedAttrs{13, 19, msgc::kFileAttributes, 0x3b76ca};  // string, may be absent
constexpr FieldAddr kAttrExtentNumber{15, 15, msgc::kFileAttributes, 0x62ff13};  // int64
constexpr FieldAddr kAttrVersionTime{16, 16, msgc::kFileAttributes, 0x12b7c5};  // int64
constexpr FieldAddr kAttrDeletionTime{17, 17, msgc::kFileAttributes, 0xa5788b};  // int64, seconds
constexpr FieldAddr kExtraFieldsEntries{1, 1, msgc::kExtraFields, 0x7caf8d};  // list of NameValueMap
constexpr FieldAddr kNameValueName{1, 1, msgc::kNameValueMap, 0x337a8b};  // string
constexpr FieldAddr kNameValueValue{2, 5, msgc::kNameValueMap, 0xac9171};  // string
}  // namespace msgf
