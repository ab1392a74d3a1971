{ tarvik32: the host side of the addressed multi-station serial line, for
  Delphi and Free Pascal.

  The declarations of tarvik32.h under the same names: the records as packed
  records (their sizes and offsets are C's, which has no padding of its own
  in them), the result codes, the error word's bits and every export:
  stdcall in the 32-bit tarvik32.dll on Windows, cdecl in libtarvik32.so.1
  elsewhere. A few helpers for station IDs and the error word follow.

  Windows: the program must be 32-bit (the DLL is i686); tarvik32.dll beside
  it or on the PATH. Progress messages are posted to the window given to
  tvk_sethwnd (see example/tvkdemo.pas). POSIX: link with libtarvik32
  (-Fl the folder of libtarvik32.so); tvk_setportdev names the device of
  "com1", tvk_setmsgproc the procedure that receives progress messages. }
unit tarvik32;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}

interface

{$IFNDEF FPC}{$IF CompilerVersion < 20}
{ Delphi before 2009: no Int32, and NativeUInt (if any) is not 32-bit. }
type
  Int32 = Integer;
  UInt32 = Cardinal;
  NativeUInt = Cardinal;
{$IFEND}{$ENDIF}

const
{$IFDEF MSWINDOWS}
  TvkLibrary = 'tarvik32.dll';
{$ELSE}{$IFDEF FPC}
  TvkLibrary = 'tarvik32';  { linked as -ltarvik32; the program then loads libtarvik32.so.1 }
{$ELSE}
  TvkLibrary = 'libtarvik32.so.1';
{$ENDIF}{$ENDIF}

  { ---- Result codes ---- }
  TVK_OK = 0;
  TVK_FAILED = -1;              { general failure; details in the error word }
  TVK_NO_RECORD = -3;           { no (further) station-information record }
  TVK_STOPPED = -11;            { a stop was requested during the call }
  TVK_BAD_ARGUMENT = -15;       { argument out of range, or a null pointer }
  TVK_BUSY = -16;               { another call runs on this line }
  TVK_IO_NOT_OPEN = -5002;
  TVK_IO_FAILED = -5005;        { tvk_open: the I/O event cannot be created }
  TVK_IO_RESULT_FAILED = -5006;
  TVK_IO_WRITE_TIMEOUT = -5010;

  { ---- Error information word bits (tvk_geterrinf) ---- }
  TVK_ERR_NORESP = $0100;       { the station stopped answering }
  TVK_ERR_LINEGONE = $0200;     { the line is gone (device closed or hung up, connection dropped) }
  TVK_ERR_PROTO = $0400;        { protocol error: retries used up, bad sequence, unexpected event }
  TVK_ERR_PEEREOT = $0800;      { the station ended the exchange with DLE EOT }
  TVK_ERR_FOPEN = $1000;        { a local file could not be created or opened }
  TVK_ERR_FREAD = $2000;        { the file being sent could not be read or converted }
  TVK_ERR_PEERABORT = $4000;    { the station abandoned a file it was sending }
  { TVK_ERR_FOPEN or TVK_ERR_FREAD together: a received block could not be written. }

type
  { Six bytes on the line, NUL-filled after a shorter ID (TvkStationId). }
  TTvkStationId = array[0..5] of Byte;

  { Line settings, second argument of tvk_open. }
  tvk_comprm = packed record
    baud_index: Int32;      { 0..4: 1200, 2400, 4800, 9600, 19200 bit/s }
    data_bits_index: Int32; { 0: 8 data bits, 1: 7 data bits }
    parity: Int32;          { 0 none, 1 odd, 2 even }
    stop_bits: Int32;       { 1 or 2 }
    poll_timeout: Int32;    { 30..300 ms }
    reply_timeout: Int32;   { 500..10000 ms; the receive deadline is twice this }
    retry_limit: Int32;     { 0..99 }
    reserved1: Int32;
    reserved2: Int32;
  end;

  { Station-information record, one per station that answered a poll. }
  tvk_cinf = packed record
    station_id: TTvkStationId;
    pad: array[0..1] of Byte;
    status: Int32;
    file_count: Int32;      { files the station holds (0x21 reply) }
    total_bytes: Int32;     { their total size (0x21 reply) }
    reply_form: Int32;      { 0: 0x21 reply; 1 or 255: 0x22 reply }
    kind: Int32;
  end;

  { Disconnect target (mode 0). }
  tvk_discprm = packed record
    station_id: TTvkStationId;
  end;

  { Receive descriptor; a tvk_cinf of the station may be passed as it is. }
  tvk_rcvprm = packed record
    station_id: TTvkStationId;
    pad: array[0..1] of Byte;
    reserved8: Int32;
    file_count: Int32;      { files to receive }
    total_bytes: Int32;     { 100 % mark of the progress messages; 0 or -1: none }
  end;

  { Send descriptor; a tvk_cinf of the station may be passed as it is. }
  tvk_sndprm = packed record
    station_id: TTvkStationId;
    pad: array[0..1] of Byte;
    reserved8: Int32;
    file_count: Int32;      { files to hand over, announced in the send request }
    total_bytes: Int32;     { announced; 100 % mark of the progress messages; 0 or -1: none }
    reserved20: Int32;
    kind: Int32;            { 15: files with the extension "MAP" are not sent }
  end;

  TTvkComPrm = tvk_comprm;
  TTvkCInf = tvk_cinf;
  TTvkDiscPrm = tvk_discprm;
  TTvkRcvPrm = tvk_rcvprm;
  TTvkSndPrm = tvk_sndprm;
  PTvkComPrm = ^tvk_comprm;
  PTvkCInf = ^tvk_cinf;
  PTvkDiscPrm = ^tvk_discprm;
  PTvkRcvPrm = ^tvk_rcvprm;
  PTvkSndPrm = ^tvk_sndprm;

{ ---- Port: port_index 0..3 opens "com1".."com4" ---- }
function tvk_open(port_index: Int32; var settings: tvk_comprm): Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external TvkLibrary;
function tvk_close: Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external TvkLibrary;

{ ---- Station ID table ---- }
function tvk_idtbladd(id: PAnsiChar): Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external TvkLibrary;
function tvk_idtblclr: Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external TvkLibrary;
{ id_out: at least 7 bytes }
function tvk_idtblgetid(index: Int32; id_out: PAnsiChar): Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external TvkLibrary;
function tvk_idtblgetidno: Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external TvkLibrary;

{ ---- Polling ---- }
function tvk_polling(var position: Int32; max_answers: Int32): Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external TvkLibrary;
function tvk_getcinffirst(var info_out: tvk_cinf): Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external TvkLibrary;
function tvk_getcinfnext(var info_out: tvk_cinf): Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external TvkLibrary;

{ ---- Disconnect: mode 0 one station, mode 1 all stations (target may be nil) ---- }
function tvk_disconnect(mode: Int32; target: PTvkDiscPrm): Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external TvkLibrary;

{ ---- File transfer ---- }
function tvk_filerecv(directory: PAnsiChar; var rcvprm: tvk_rcvprm): Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external TvkLibrary;
function tvk_filesend(pattern: PAnsiChar; var sndprm: tvk_sndprm): Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external TvkLibrary;

{ ---- Control, status and progress ---- }
{ Progress messages go to window as message (low 16 bits kept):
  wParam = percentage, lParam = bytes done. }
function tvk_sethwnd(window: NativeUInt; message: UInt32): Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external TvkLibrary;
function tvk_stopreq: Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external TvkLibrary;
function tvk_geterrinf: Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external TvkLibrary;
{ name_out: 256 bytes }
function tvk_getcomfname(name_out: PAnsiChar): Int32;
  {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external TvkLibrary;

{$IFNDEF MSWINDOWS}
{ ---- POSIX stand-ins for what Windows provides ---- }
{ The device that "com1".."com4" (index 0..3) opens; default /dev/ttyS0..3. }
function tvk_setportdev(port_index: Int32; device_path: PAnsiChar): Int32; cdecl; external TvkLibrary;

type
  { Plays the window procedure: receives the posted progress messages on the
    caller's thread, at the points where the Win32 build dispatches messages. }
  tvk_msgproc = procedure(window: NativeUInt; message: UInt32; wparam: UInt32; lparam: Int32); cdecl;

function tvk_setmsgproc(proc: tvk_msgproc): Int32; cdecl; external TvkLibrary;
{ Delivers what is still queued; returns how many messages it delivered. }
function tvk_pumpmsgs: Int32; cdecl; external TvkLibrary;
{$ENDIF}

{ ---- Helpers ---- }

{ A station ID for the records: its first 6 characters, NUL-filled. }
function TvkStationId(const Id: AnsiString): TTvkStationId;
{ The text of a station ID field, up to its first NUL. }
function TvkStationIdText(const Id: TTvkStationId): AnsiString;
{ The causes named by an error word, separated by "; " ("" for none). In a
  receive, TVK_ERR_FOPEN and TVK_ERR_FREAD together are one cause. }
function TvkErrorText(ErrorWord: Int32; Receiving: Boolean): AnsiString;

implementation

function TvkStationId(const Id: AnsiString): TTvkStationId;
var
  i: Integer;
begin
  for i := 0 to 5 do
    if i < Length(Id) then Result[i] := Ord(Id[i + 1]) else Result[i] := 0;
end;

function TvkStationIdText(const Id: TTvkStationId): AnsiString;
var
  i: Integer;
begin
  Result := '';
  for i := 0 to 5 do
  begin
    if Id[i] = 0 then Break;
    Result := Result + AnsiChar(Id[i]);
  end;
end;

function TvkErrorText(ErrorWord: Int32; Receiving: Boolean): AnsiString;
const
  WriteFailed = TVK_ERR_FOPEN or TVK_ERR_FREAD;
  procedure Add(var Text: AnsiString; const Cause: AnsiString);
  begin
    if Text <> '' then Text := Text + '; ';
    Text := Text + Cause;
  end;
begin
  Result := '';
  if Receiving and (ErrorWord and WriteFailed = WriteFailed) then
  begin
    Add(Result, 'a received block could not be written');
    ErrorWord := ErrorWord and not WriteFailed;
  end;
  if ErrorWord and TVK_ERR_NORESP <> 0 then Add(Result, 'the station stopped answering');
  if ErrorWord and TVK_ERR_LINEGONE <> 0 then Add(Result, 'the line is gone (device closed or hung up)');
  if ErrorWord and TVK_ERR_PROTO <> 0 then Add(Result, 'protocol error');
  if ErrorWord and TVK_ERR_PEEREOT <> 0 then Add(Result, 'the station ended the exchange');
  if ErrorWord and TVK_ERR_FOPEN <> 0 then Add(Result, 'a local file could not be created or opened');
  if ErrorWord and TVK_ERR_FREAD <> 0 then Add(Result, 'the file being sent could not be read or converted');
  if ErrorWord and TVK_ERR_PEERABORT <> 0 then Add(Result, 'the station abandoned the file it was sending');
end;

end.
