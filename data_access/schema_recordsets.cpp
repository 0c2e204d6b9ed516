/*
 * Fills one table description per recordset class of schema_recordsets.h, each pairing a bracketed
 * column name and a one-letter tag with a pointer to the member that column is exchanged with.
 * Every Spec() holds its CTableSpec in a function-local static, so it is built once on the first
 * call, with C++ making that first build thread-safe, and each later call returns a reference to
 * that same object. Each description gives the class name, the table list, an ODBC connect string,
 * a bare column name or an empty string, and then the columns, listed in the order the class
 * declares its members.
 */
#include "data_access/schema_recordsets.h"

// R only shortens the member pointers. Because each entry names its member as &R::m_..., renaming
// or removing a member in the header stops this file compiling, so a column is never left bound to
// nothing.
const CTableSpec<CAccounts_2>& CAccounts_2::Spec() {
  using R = CAccounts_2;
  // AccountNumber is given bare as the fourth argument, while its own entry below is bracketed. It
  // comes first in the list, and the 31 other columns follow in alphabetical order, the same order
  // as the members of CAccounts_2. [LongProfile] is bound with M and [ShortProfile] with T, though
  // both land in std::string members.
  static const CTableSpec<R> table{"CAccounts_2", "[Accounts]", "ODBC;DSN=Microsoft Access Files", "AccountNumber",
    {
      {"[AccountNumber]", L, &R::m_AccountNumber},
      {"[Address1]", T, &R::m_Address1},
      {"[Address2]", T, &R::m_Address2},
      {"[BillingAddress1]", T, &R::m_BillingAddress1},
      {"[BillingAddress2]", T, &R::m_BillingAddress2},
      {"[BillingCity]", T, &R::m_BillingCity},
      {"[BillingCompany]", T, &R::m_BillingCompany},
      {"[BillingCountry]", T, &R::m_BillingCountry},
      {"[BillingFirstName]", T, &R::m_BillingFirstName},
      {"[BillingLastName]", T, &R::m_BillingLastName},
      {"[BillingState_Province]", T, &R::m_BillingState_Province},
      {"[BillingZip]", T, &R::m_BillingZip},
      {"[City]", T, &R::m_City},
      {"[Company]", T, &R::m_Company},
      {"[Country]", T, &R::m_Country},
      {"[Credits]", L, &R::m_Credits},
      {"[Dormant]", B, &R::m_Dormant},
      {"[FirstName]", T, &R::m_FirstName},
      {"[HomeEmail]", T, &R::m_HomeEmail},
      {"[InternetAlias]", T, &R::m_InternetAlias},
      {"[LastName]", T, &R::m_LastName},
      {"[LastOn]", D, &R::m_LastOn},
      {"[LongProfile]", M, &R::m_LongProfile},
      {"[MaxTimeOnline]", I, &R::m_MaxTimeOnline},
      {"[Password]", T, &R::m_Password},
      {"[Phone]", T, &R::m_Phone},
      {"[RatePerHour]", I, &R::m_RatePerHour},
      {"[ShortProfile]", T, &R::m_ShortProfile},
      {"[SignUpDate]", D, &R::m_SignUpDate},
      {"[State_Province]", T, &R::m_State_Province},
      {"[UserID]", T, &R::m_UserID},
      {"[Zip]", T, &R::m_Zip},
    }};
  // Hands back the static by reference, so every caller shares the one description and none is
  // rebuilt per recordset.
  return table;
}

const CTableSpec<CDefaults_2>& CDefaults_2::Spec() {
  using R = CDefaults_2;
  // The fourth argument is empty and none of the three columns is an ID. [Rate] and [MaxOnline] go
  // to int16_t members, [Credits] to an int32_t one.
  static const CTableSpec<R> table{"CDefaults_2", "[Defaults]", "ODBC;DSN=Microsoft Access Files", "",
    {
      {"[Credits]", L, &R::m_Credits},
      {"[Rate]", I, &R::m_Rate},
      {"[MaxOnline]", I, &R::m_MaxOnline},
    }};
  return table;
}

const CTableSpec<CKeyChains_2>& CKeyChains_2::Spec() {
  using R = CKeyChains_2;
  // Same shape as [Keys] below: the ID column is named bare as the fourth argument and bound
  // first, then its text column, and last a BOOL flag.
  static const CTableSpec<R> table{"CKeyChains_2", "[KeyChains]", "ODBC;DSN=Microsoft Access Files", "KeyChainID",
    {
      {"[KeyChainID]", L, &R::m_KeyChainID},
      {"[KeyChain]", T, &R::m_KeyChain},
      {"[IsDefault]", B, &R::m_IsDefault},
    }};
  return table;
}

const CTableSpec<CKeys_2>& CKeys_2::Spec() {
  using R = CKeys_2;
  // [KeyID] and [KeyCost] both go to int32_t members, with the three text columns between them, in
  // the list and in the class alike.
  static const CTableSpec<R> table{"CKeys_2", "[Keys]", "ODBC;DSN=Microsoft Access Files", "KeyID",
    {
      {"[KeyID]", L, &R::m_KeyID},
      {"[AppName]", T, &R::m_AppName},
      {"[KeyName]", T, &R::m_KeyName},
      {"[Description]", T, &R::m_Description},
      {"[KeyCost]", L, &R::m_KeyCost},
    }};
  return table;
}

const CTableSpec<CUserID2KeyChain_2>& CUserID2KeyChain_2::Spec() {
  using R = CUserID2KeyChain_2;
  // A link table of two columns, text [UserID] and numeric [KeyChainID]. Like [Keys2Chains],
  // [UserID2Keys] and [Files2Directories], it passes an empty string as the fourth argument.
  static const CTableSpec<R> table{"CUserID2KeyChain_2", "[UserID2KeyChain]", "ODBC;DSN=Microsoft Access Files", "",
    {
      {"[UserID]", T, &R::m_UserID},
      {"[KeyChainID]", L, &R::m_KeyChainID},
    }};
  return table;
}

const CTableSpec<CKeys2Chains_2>& CKeys2Chains_2::Spec() {
  using R = CKeys2Chains_2;
  static const CTableSpec<R> table{"CKeys2Chains_2", "[Keys2Chains]", "ODBC;DSN=Microsoft Access Files", "",
    {
      {"[KeyChainID]", L, &R::m_KeyChainID},
      {"[KeyID]", L, &R::m_KeyID},
    }};
  return table;
}

const CTableSpec<CUserID2Keys_2>& CUserID2Keys_2::Spec() {
  using R = CUserID2Keys_2;
  static const CTableSpec<R> table{"CUserID2Keys_2", "[UserID2Keys]", "ODBC;DSN=Microsoft Access Files", "",
    {
      {"[UserID]", T, &R::m_UserID},
      {"[KeyID]", L, &R::m_KeyID},
    }};
  return table;
}

const CTableSpec<CAuditTrail_2>& CAuditTrail_2::Spec() {
  using R = CAuditTrail_2;
  // [AuditDate] and [AuditTime] both bind std::time_t members, while [strAuditTime] and
  // [dblAuditTime] are separate columns bound to a std::string and a double. Nothing here keeps
  // the time columns in step, so a write must set each one it wants filled.
  static const CTableSpec<R> table{"CAuditTrail_2", "[AuditTrail]", "ODBC;DSN=Microsoft Access Files", "AuditTrailID",
    {
      {"[AuditTrailID]", L, &R::m_AuditTrailID},
      {"[UserID]", T, &R::m_UserID},
      {"[AuditDate]", D, &R::m_AuditDate},
      {"[AuditTime]", D, &R::m_AuditTime},
      {"[ServiceName]", T, &R::m_ServiceName},
      {"[KeyWord]", T, &R::m_KeyWord},
      {"[Description]", T, &R::m_Description},
      {"[strAuditTime]", T, &R::m_strAuditTime},
      {"[dblAuditTime]", F, &R::m_dblAuditTime},
    }};
  return table;
}

const CTableSpec<CChatRooms_2>& CChatRooms_2::Spec() {
  using R = CChatRooms_2;
  // [Room] comes first and the fourth argument is empty. [RoomKeyID] goes to an int32_t member and
  // [MaxInRoom] to an int16_t one.
  static const CTableSpec<R> table{"CChatRooms_2", "[ChatRooms]", "ODBC;DSN=Microsoft Access Files", "",
    {
      {"[Room]", T, &R::m_Room},
      {"[RoomKeyID]", L, &R::m_RoomKeyID},
      {"[MaxInRoom]", I, &R::m_MaxInRoom},
    }};
  return table;
}

const CTableSpec<CDatabases_2>& CDatabases_2::Spec() {
  using R = CDatabases_2;
  // Ten columns: nine go into std::string or int32_t members and [IsQuickBase] into a BOOL. The
  // fourth argument is empty, and [PrimaryKeyField] is just one of the bound text columns.
  static const CTableSpec<R> table{"CDatabases_2", "[Databases]", "ODBC;DSN=Microsoft Access Files", "",
    {
      {"[DatabaseName]", T, &R::m_DatabaseName},
      {"[ODBCDataSource]", T, &R::m_ODBCDataSource},
      {"[Sort]", T, &R::m_Sort},
      {"[PrimaryKeyField]", T, &R::m_PrimaryKeyField},
      {"[ReadKeyID]", L, &R::m_ReadKeyID},
      {"[ReadFilter]", T, &R::m_ReadFilter},
      {"[WriteKeyID]", L, &R::m_WriteKeyID},
      {"[WriteFilter]", T, &R::m_WriteFilter},
      {"[IsQuickBase]", B, &R::m_IsQuickBase},
      {"[ODBCConnectString]", T, &R::m_ODBCConnectString},
    }};
  return table;
}

const CTableSpec<CFields_2>& CFields_2::Spec() {
  using R = CFields_2;
  // [RangeLow] and [RangeHigh] are the only columns here bound to double members. The four flag
  // columns, [IsMedia] and the three QB ones, go to BOOL members.
  static const CTableSpec<R> table{"CFields_2", "[Fields]", "ODBC;DSN=Microsoft Access Files", "",
    {
      {"[DatabaseName]", T, &R::m_DatabaseName},
      {"[FieldName]", T, &R::m_FieldName},
      {"[FieldDescription]", T, &R::m_FieldDescription},
      {"[IsMedia]", B, &R::m_IsMedia},
      {"[DefaultMediaDirectory]", T, &R::m_DefaultMediaDirectory},
      {"[ReadKeyID]", L, &R::m_ReadKeyID},
      {"[MultipleChoices]", T, &R::m_MultipleChoices},
      {"[RangeLow]", F, &R::m_RangeLow},
      {"[RangeHigh]", F, &R::m_RangeHigh},
      {"[FillMacro]", T, &R::m_FillMacro},
      {"[QBSearch]", B, &R::m_QBSearch},
      {"[QBBrowse]", B, &R::m_QBBrowse},
      {"[QBDetail]", B, &R::m_QBDetail},
    }};
  return table;
}

const CTableSpec<CProcedures_2>& CProcedures_2::Spec() {
  using R = CProcedures_2;
  // Its connect string names a data source different from the one every other single-table spec in
  // this file uses. The join spec at the end uses a third one.
  static const CTableSpec<R> table{"CProcedures_2", "[Procedures]", "ODBC;DSN=Quillnet Server", "",
    {
      {"[DatabaseName]", T, &R::m_DatabaseName},
      {"[ProcedureName]", T, &R::m_ProcedureName},
      {"[OutputColumnTypes]", T, &R::m_OutputColumnTypes},
      {"[KeyID]", L, &R::m_KeyID},
      {"[Params]", T, &R::m_Params},
    }};
  return table;
}

const CTableSpec<CDirectories_2>& CDirectories_2::Spec() {
  using R = CDirectories_2;
  // DirectoryID is named bare as the fourth argument and bound first. [ParentDirectory] and both
  // key-number columns are int32_t members too.
  static const CTableSpec<R> table{"CDirectories_2", "[Directories]", "ODBC;DSN=Microsoft Access Files", "DirectoryID",
    {
      {"[DirectoryID]", L, &R::m_DirectoryID},
      {"[DirectoryName]", T, &R::m_DirectoryName},
      {"[ParentDirectory]", L, &R::m_ParentDirectory},
      {"[ReadKeyID]", L, &R::m_ReadKeyID},
      {"[UploadPath]", T, &R::m_UploadPath},
      {"[WriteKeyID]", L, &R::m_WriteKeyID},
    }};
  return table;
}

const CTableSpec<CDownloads_2>& CDownloads_2::Spec() {
  using R = CDownloads_2;
  // [DateDownloaded] is the only date here, bound to a std::time_t member between the two int32_t
  // IDs and the text [DownloadedBy].
  static const CTableSpec<R> table{"CDownloads_2", "[Downloads]", "ODBC;DSN=Microsoft Access Files", "DownloadID",
    {
      {"[DownloadID]", L, &R::m_DownloadID},
      {"[FileID]", L, &R::m_FileID},
      {"[DateDownloaded]", D, &R::m_DateDownloaded},
      {"[DownloadedBy]", T, &R::m_DownloadedBy},
    }};
  return table;
}

const CTableSpec<CFiles_2>& CFiles_2::Spec() {
  using R = CFiles_2;
  // [LongDescription] is bound with M here but with T in the join spec at the end of this file,
  // though both classes hold it in a std::string.
  static const CTableSpec<R> table{"CFiles_2", "[Files]", "ODBC;DSN=Microsoft Access Files", "FileID",
    {
      {"[FileID]", L, &R::m_FileID},
      {"[FileName]", T, &R::m_FileName},
      {"[FileExtension]", T, &R::m_FileExtension},
      {"[FileSize]", L, &R::m_FileSize},
      {"[LastModDate]", D, &R::m_LastModDate},
      {"[UploadedBy]", T, &R::m_UploadedBy},
      {"[FileLocation]", T, &R::m_FileLocation},
      {"[SuggFolder]", L, &R::m_SuggFolder},
      {"[ShortDescription]", T, &R::m_ShortDescription},
      {"[LongDescription]", M, &R::m_LongDescription},
      {"[DateUploaded]", D, &R::m_DateUploaded},
      {"[DateApproved]", D, &R::m_DateApproved},
    }};
  return table;
}

const CTableSpec<CFiles2Directories_2>& CFiles2Directories_2::Spec() {
  using R = CFiles2Directories_2;
  // Bound in the order DirectoryID, FileID. The join spec below binds the same table's
  // [DirectoryID] and its qualified [FileID] after all the [Files] columns.
  static const CTableSpec<R> table{"CFiles2Directories_2", "[Files2Directories]", "ODBC;DSN=Microsoft Access Files", "",
    {
      {"[DirectoryID]", L, &R::m_DirectoryID},
      {"[FileID]", L, &R::m_FileID},
    }};
  return table;
}

const CTableSpec<CKeywords_2>& CKeywords_2::Spec() {
  using R = CKeywords_2;
  // KeywordID is the column named bare as the fourth argument and bound first; [FileID] is an
  // int32_t member like it.
  static const CTableSpec<R> table{"CKeywords_2", "[Keywords]", "ODBC;DSN=Microsoft Access Files", "KeywordID",
    {
      {"[KeywordID]", L, &R::m_KeywordID},
      {"[FileID]", L, &R::m_FileID},
      {"[Keyword]", T, &R::m_Keyword},
    }};
  return table;
}

const CTableSpec<CUploadOptions_2>& CUploadOptions_2::Spec() {
  using R = CUploadOptions_2;
  // Three columns and an empty fourth argument: two BOOL flags and one text path.
  static const CTableSpec<R> table{"CUploadOptions_2", "[UploadOptions]", "ODBC;DSN=Microsoft Access Files", "",
    {
      {"[AutoApprove]", B, &R::m_AutoApprove},
      {"[AddToSuggestedFolder]", B, &R::m_AddToSuggestedFolder},
      {"[UploadPath]", T, &R::m_UploadPath},
    }};
  return table;
}

const CTableSpec<CMessageStore_2>& CMessageStore_2::Spec() {
  using R = CMessageStore_2;
  // [Note] is bound with M and [Subject] with T, both into std::string members. [DateSent] is the
  // only std::time_t member, and the two flags are BOOL.
  static const CTableSpec<R> table{"CMessageStore_2", "[MessageStore]", "ODBC;DSN=Microsoft Access Files", "MessageID",
    {
      {"[MessageID]", L, &R::m_MessageID},
      {"[RecipID]", T, &R::m_RecipID},
      {"[Subject]", T, &R::m_Subject},
      {"[Note]", M, &R::m_Note},
      {"[SenderID]", T, &R::m_SenderID},
      {"[DateSent]", D, &R::m_DateSent},
      {"[FileTitle]", T, &R::m_FileTitle},
      {"[Received]", B, &R::m_Received},
      {"[ReturnReceipt]", B, &R::m_ReturnReceipt},
    }};
  return table;
}

const CTableSpec<CFolders_2>& CFolders_2::Spec() {
  using R = CFolders_2;
  // FolderID is named bare as the fourth argument, but [Folder] is bound first. FolderID therefore
  // sits at index 1 of the binding order, both here and in the member order of CFolders_2. [Code]
  // is bound with Y into a uint8_t member.
  static const CTableSpec<R> table{"CFolders_2", "[Folders]", "ODBC;DSN=Microsoft Access Files", "FolderID",
    {
      {"[Folder]", T, &R::m_Folder},
      {"[FolderID]", L, &R::m_FolderID},
      {"[ParentID]", L, &R::m_ParentID},
      {"[Code]", Y, &R::m_Code},
      {"[ReadKey]", L, &R::m_ReadKey},
      {"[WriteKey]", L, &R::m_WriteKey},
    }};
  return table;
}

const CTableSpec<CMessages_2>& CMessages_2::Spec() {
  using R = CMessages_2;
  // MsgID is the fourth argument yet only the fourth entry of the list, at index 3, after [Title],
  // [Msg] and [UserID]. [Msg] is bound with M and [Title] with T.
  static const CTableSpec<R> table{"CMessages_2", "[Messages]", "ODBC;DSN=Microsoft Access Files", "MsgID",
    {
      {"[Title]", T, &R::m_Title},
      {"[Msg]", M, &R::m_Msg},
      {"[UserID]", T, &R::m_UserID},
      {"[MsgID]", L, &R::m_MsgID},
      {"[FolderID]", L, &R::m_FolderID},
      {"[Date]", D, &R::m_Date},
      {"[LastRead]", D, &R::m_LastRead},
    }};
  return table;
}

const CTableSpec<CMsgRead_2>& CMsgRead_2::Spec() {
  using R = CMsgRead_2;
  // Like [ResponseRead] below, a row pairs a numeric ID with a text [UserID] and a date, and the
  // fourth argument is empty.
  static const CTableSpec<R> table{"CMsgRead_2", "[MsgRead]", "ODBC;DSN=Microsoft Access Files", "",
    {
      {"[MsgID]", L, &R::m_MsgID},
      {"[UserID]", T, &R::m_UserID},
      {"[Date]", D, &R::m_Date},
    }};
  return table;
}

const CTableSpec<CResponses_2>& CResponses_2::Spec() {
  using R = CResponses_2;
  // ResponseID, named as the fourth argument, is at index 3 of the list. [OriginalMsgID],
  // [FolderID] and [ParentID] follow it as plain int32_t columns.
  static const CTableSpec<R> table{"CResponses_2", "[Responses]", "ODBC;DSN=Microsoft Access Files", "ResponseID",
    {
      {"[Title]", T, &R::m_Title},
      {"[Response]", M, &R::m_Response},
      {"[UserID]", T, &R::m_UserID},
      {"[ResponseID]", L, &R::m_ResponseID},
      {"[OriginalMsgID]", L, &R::m_OriginalMsgID},
      {"[Date]", D, &R::m_Date},
      {"[FolderID]", L, &R::m_FolderID},
      {"[ParentID]", L, &R::m_ParentID},
    }};
  return table;
}

const CTableSpec<CResponseRead_2>& CResponseRead_2::Spec() {
  using R = CResponseRead_2;
  static const CTableSpec<R> table{"CResponseRead_2", "[ResponseRead]", "ODBC;DSN=Microsoft Access Files", "",
    {
      {"[ResponseID]", L, &R::m_ResponseID},
      {"[UserID]", T, &R::m_UserID},
      {"[Date]", D, &R::m_Date},
    }};
  return table;
}
// Both tables have a FileID column, so the two [FileID] entries are qualified with their table to
// keep the select list unambiguous, and their members differ as m_FileID and m_FileID2. TargetName
// in CRecordset drops the qualifier for INSERT and SET lists.
const CTableSpec<CFiles_J_Files2Directories>& CFiles_J_Files2Directories::Spec() {
  using R = CFiles_J_Files2Directories;
  // The table list is two bracketed names separated by a comma, which SQL reads as every pairing
  // of rows. Open makes m_strFilter the WHERE clause, so a filter such as
  // [Files].[FileID]=[Files2Directories].[FileID] is what turns it into a join. With no filter, 3
  // files and 4 link rows give 12 rows. The fourth argument is empty.
  static const CTableSpec<R> table{"CFiles_J_Files2Directories", "[Files],[Files2Directories]",
                                  "ODBC;DSN=Quillnet Access Files", "",
    {
      {"[Files].[FileID]", L, &R::m_FileID},
      {"[FileName]", T, &R::m_FileName},
      {"[FileExtension]", T, &R::m_FileExtension},
      {"[FileSize]", L, &R::m_FileSize},
      {"[LastModDate]", D, &R::m_LastModDate},
      {"[UploadedBy]", T, &R::m_UploadedBy},
      {"[FileLocation]", T, &R::m_FileLocation},
      {"[SuggFolder]", L, &R::m_SuggFolder},
      {"[ShortDescription]", T, &R::m_ShortDescription},
      {"[LongDescription]", T, &R::m_LongDescription},
      {"[DateUploaded]", D, &R::m_DateUploaded},
      {"[DateApproved]", D, &R::m_DateApproved},
      {"[DirectoryID]", L, &R::m_DirectoryID},
      {"[Files2Directories].[FileID]", L, &R::m_FileID2},
    }};
  // Returned by reference like every other Spec(); the static lives until the program ends.
  return table;
}
