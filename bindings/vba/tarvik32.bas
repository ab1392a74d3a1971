Attribute VB_Name = "tarvik32"
' tarvik32: the host side of the addressed multi-station serial line, for
' 32-bit VBA (Office 32-bit) and VB6. The declarations of tarvik32.h under
' the same names: the records as Type blocks, the result codes, the error
' word's bits and the sixteen exports of tarvik32.dll (stdcall, as Declare
' calls them), with helpers for station IDs, text buffers and the error word.
'
' tarvik32.dll is a 32-bit DLL: 64-bit Office cannot load it (and refuses to
' compile this module, which has no PtrSafe). Load it once with TvkLoad.
' Station IDs in records are 6 bytes filled with NUL, not spaces: assign
' them with TvkId, read them with TvkText. Every argument is declared ByVal
' or ByRef as the DLL takes it; a Long passed ByRef where the DLL expects a
' number would be a pointer.
Option Explicit

' ---- Result codes ----
Public Const TVK_OK As Long = 0
Public Const TVK_FAILED As Long = -1              ' general failure; details in the error word
Public Const TVK_NO_RECORD As Long = -3           ' no (further) station-information record
Public Const TVK_STOPPED As Long = -11            ' a stop was requested during the call
Public Const TVK_BAD_ARGUMENT As Long = -15       ' argument out of range, or a null pointer
Public Const TVK_BUSY As Long = -16               ' another call runs on this line
Public Const TVK_IO_NOT_OPEN As Long = -5002
Public Const TVK_IO_FAILED As Long = -5005        ' tvk_open: the I/O event cannot be created
Public Const TVK_IO_RESULT_FAILED As Long = -5006
Public Const TVK_IO_WRITE_TIMEOUT As Long = -5010

' ---- Error information word bits (tvk_geterrinf) ----
Public Const TVK_ERR_NORESP As Long = &H100&      ' the station stopped answering
Public Const TVK_ERR_LINEGONE As Long = &H200&    ' the line is gone (device closed or hung up)
Public Const TVK_ERR_PROTO As Long = &H400&       ' protocol error: retries used up, bad sequence
Public Const TVK_ERR_PEEREOT As Long = &H800&     ' the station ended the exchange with DLE EOT
Public Const TVK_ERR_FOPEN As Long = &H1000&      ' a local file could not be created or opened
Public Const TVK_ERR_FREAD As Long = &H2000&      ' the file being sent could not be read or converted
Public Const TVK_ERR_PEERABORT As Long = &H4000&  ' the station abandoned a file it was sending
' TVK_ERR_FOPEN Or TVK_ERR_FREAD together: a received block could not be written.

' ---- Records ----

' Line settings, second argument of tvk_open.
Public Type tvk_comprm
    baud_index As Long        ' 0..4: 1200, 2400, 4800, 9600, 19200 bit/s
    data_bits_index As Long   ' 0: 8 data bits, 1: 7 data bits
    parity As Long            ' 0 none, 1 odd, 2 even
    stop_bits As Long         ' 1 or 2
    poll_timeout As Long      ' 30..300 ms
    reply_timeout As Long     ' 500..10000 ms; the receive deadline is twice this
    retry_limit As Long       ' 0..99
    reserved1 As Long
    reserved2 As Long
End Type

' Station-information record, one per station that answered a poll.
Public Type tvk_cinf
    station_id As String * 6
    pad As String * 2
    status As Long
    file_count As Long        ' files the station holds (0x21 reply)
    total_bytes As Long       ' their total size (0x21 reply)
    reply_form As Long        ' 0: 0x21 reply; 1 or 255: 0x22 reply
    kind As Long
End Type

' Disconnect target (mode 0).
Public Type tvk_discprm
    station_id As String * 6
End Type

' Receive descriptor.
Public Type tvk_rcvprm
    station_id As String * 6
    pad As String * 2
    reserved8 As Long
    file_count As Long        ' files to receive
    total_bytes As Long       ' 100 % mark of the progress messages; 0 or -1: none
End Type

' Send descriptor.
Public Type tvk_sndprm
    station_id As String * 6
    pad As String * 2
    reserved8 As Long
    file_count As Long        ' files to hand over, announced in the send request
    total_bytes As Long       ' announced; 100 % mark of the progress messages; 0 or -1: none
    reserved20 As Long
    kind As Long              ' 15: files with the extension "MAP" are not sent
End Type

' ---- Port: port_index 0..3 opens "com1".."com4" ----
Public Declare Function tvk_open Lib "tarvik32.dll" (ByVal port_index As Long, ByRef settings As tvk_comprm) As Long
Public Declare Function tvk_close Lib "tarvik32.dll" () As Long

' ---- Station ID table ----
Public Declare Function tvk_idtbladd Lib "tarvik32.dll" (ByVal id As String) As Long
Public Declare Function tvk_idtblclr Lib "tarvik32.dll" () As Long
' id_out: a string of at least 7 characters, String$(7, vbNullChar)
Public Declare Function tvk_idtblgetid Lib "tarvik32.dll" (ByVal index As Long, ByVal id_out As String) As Long
Public Declare Function tvk_idtblgetidno Lib "tarvik32.dll" () As Long

' ---- Polling ----
Public Declare Function tvk_polling Lib "tarvik32.dll" (ByRef position As Long, ByVal max_answers As Long) As Long
Public Declare Function tvk_getcinffirst Lib "tarvik32.dll" (ByRef info_out As tvk_cinf) As Long
Public Declare Function tvk_getcinfnext Lib "tarvik32.dll" (ByRef info_out As tvk_cinf) As Long

' ---- Disconnect: mode 0 one station, mode 1 all stations (target not read) ----
Public Declare Function tvk_disconnect Lib "tarvik32.dll" (ByVal mode As Long, ByRef target As tvk_discprm) As Long

' ---- File transfer ----
Public Declare Function tvk_filerecv Lib "tarvik32.dll" (ByVal directory As String, ByRef rcvprm As tvk_rcvprm) As Long
Public Declare Function tvk_filesend Lib "tarvik32.dll" (ByVal pattern As String, ByRef sndprm As tvk_sndprm) As Long

' ---- Control, status and progress ----
' Progress messages go to window (a window handle) as message (low 16 bits
' kept): wParam = percentage, lParam = bytes done.
Public Declare Function tvk_sethwnd Lib "tarvik32.dll" (ByVal window As Long, ByVal message As Long) As Long
Public Declare Function tvk_stopreq Lib "tarvik32.dll" () As Long
Public Declare Function tvk_geterrinf Lib "tarvik32.dll" () As Long
' name_out: a string of 256 characters, String$(256, vbNullChar)
Public Declare Function tvk_getcomfname Lib "tarvik32.dll" (ByVal name_out As String) As Long

Private Declare Function LoadLibraryA Lib "kernel32" (ByVal path As String) As Long

' ---- Helpers ----

' Loads tarvik32.dll from the folder (for instance ThisWorkbook.Path), so that
' the Declare statements above find it there. True when it is loaded.
Public Function TvkLoad(ByVal folder As String) As Boolean
    If Right$(folder, 1) <> "\" Then folder = folder & "\"
    TvkLoad = LoadLibraryA(folder & "tarvik32.dll") <> 0
End Function

' A station ID for a record's station_id: 1 to 6 characters, NUL-filled.
Public Function TvkId(ByVal id As String) As String
    TvkId = Left$(id & String$(6, vbNullChar), 6)
End Function

' The text of a station_id field or a buffer filled by the DLL, up to its first NUL.
Public Function TvkText(ByVal buffer As String) As String
    Dim nul As Long
    nul = InStr(buffer, vbNullChar)
    If nul > 0 Then TvkText = Left$(buffer, nul - 1) Else TvkText = buffer
End Function

' The causes named by an error word, separated by "; " ("" for none). In a
' receive, TVK_ERR_FOPEN and TVK_ERR_FREAD together are one cause.
Public Function TvkErrorText(ByVal errorWord As Long, ByVal receiving As Boolean) As String
    Dim causes As String
    Const writeFailed As Long = TVK_ERR_FOPEN Or TVK_ERR_FREAD
    If receiving And (errorWord And writeFailed) = writeFailed Then
        causes = "; a received block could not be written"
        errorWord = errorWord And Not writeFailed
    End If
    If errorWord And TVK_ERR_NORESP Then causes = causes & "; the station stopped answering"
    If errorWord And TVK_ERR_LINEGONE Then causes = causes & "; the line is gone"
    If errorWord And TVK_ERR_PROTO Then causes = causes & "; protocol error"
    If errorWord And TVK_ERR_PEEREOT Then causes = causes & "; the station ended the exchange"
    If errorWord And TVK_ERR_FOPEN Then causes = causes & "; a local file could not be created or opened"
    If errorWord And TVK_ERR_FREAD Then causes = causes & "; the file being sent could not be read"
    If errorWord And TVK_ERR_PEERABORT Then causes = causes & "; the station abandoned the file"
    If Len(causes) > 0 Then TvkErrorText = Mid$(causes, 3)
End Function
