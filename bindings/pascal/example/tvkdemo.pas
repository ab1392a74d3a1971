{ tvkdemo: a whole session through the tarvik32 unit.

    tvkdemo PORT DIR PATTERN ID [ID ...]

  Opens PORT (com1..com4; on POSIX also a device path), polls the stations
  ID..., prints their records, receives the files of every station that holds
  some into DIR (with progress), sends the files matching PATTERN to the first
  station (with progress), disconnects it and then all stations. Exit code 0 when every step
  worked, 1 when one failed (the error word names why), 2 usage, 3 the port. }
program tvkdemo;

{$IFDEF FPC}{$MODE DELPHI}{$ENDIF}
{$IFDEF MSWINDOWS}{$APPTYPE CONSOLE}{$ENDIF}

uses
  {$IFDEF MSWINDOWS}Windows,{$ENDIF} SysUtils, tarvik32;

const
  ProgressMessage = $8001;  { WM_APP + 1 }

procedure ShowProgress(Percent: UInt32; Done: Int32);
var
  Name: array[0..255] of AnsiChar;
begin
  tvk_getcomfname(Name);  { the live name, allowed from a progress callback }
  WriteLn('  progress ', Percent, '% ', Done, ' bytes ', PAnsiChar(@Name[0]));
end;

{$IFDEF MSWINDOWS}
{ A message-only window of this thread: the library's pump dispatches the
  posted progress messages to it during the call. }
const
  HWND_MESSAGE_ = HWND(-3);

function ProgressWndProc(Wnd: HWND; Msg: UINT; WP: WPARAM; LP: LPARAM): LRESULT; stdcall;
begin
  if Msg = ProgressMessage then
  begin
    ShowProgress(UInt32(WP), Int32(LP));
    Result := 0;
  end
  else
    Result := DefWindowProc(Wnd, Msg, WP, LP);
end;

var
  ProgressWindow: HWND;

procedure StartProgress;
var
  wc: TWndClass;
begin
  FillChar(wc, SizeOf(wc), 0);
  wc.lpfnWndProc := @ProgressWndProc;
  wc.hInstance := HInstance;
  wc.lpszClassName := 'tvkdemo-progress';
  RegisterClass(wc);
  ProgressWindow := CreateWindowEx(0, wc.lpszClassName, nil, 0, 0, 0, 0, 0, HWND_MESSAGE_, 0, HInstance, nil);
  tvk_sethwnd(NativeUInt(ProgressWindow), ProgressMessage);
end;

{ What the call posted but did not dispatch before it returned. }
procedure FlushProgress;
var
  m: TMsg;
begin
  while PeekMessage(m, ProgressWindow, 0, 0, PM_REMOVE) do
  begin
    TranslateMessage(m);
    DispatchMessage(m);
  end;
end;
{$ELSE}
procedure ProgressProc(window: NativeUInt; message: UInt32; wparam: UInt32; lparam: Int32); cdecl;
begin
  if message = ProgressMessage then ShowProgress(wparam, lparam);
end;

procedure StartProgress;
begin
  tvk_setmsgproc(ProgressProc);
  tvk_sethwnd(1, ProgressMessage);
end;

procedure FlushProgress;
begin
  tvk_pumpmsgs;
end;
{$ENDIF}

var
  Failed: Boolean = False;

{ Reports a failed step with the causes from the error word. }
procedure Check(const Step: AnsiString; Result: Int32; Receiving: Boolean = False);
begin
  if Result >= 0 then Exit;
  WriteLn(Step, ' failed: result ', Result, ', error word $', HexStr(tvk_geterrinf, 4), ' (',
          TvkErrorText(tvk_geterrinf, Receiving), ')');
  Failed := True;
end;

{ The files a send of Pattern hands over: how many, and their bytes. }
procedure CountMatches(const Pattern: AnsiString; out Files, Bytes: Int32);
var
  Found: TSearchRec;
begin
  Files := 0;
  Bytes := 0;
  if FindFirst(Pattern, faAnyFile, Found) = 0 then
  begin
    repeat
      if Found.Attr and faDirectory = 0 then
      begin
        Inc(Files);
        Inc(Bytes, Found.Size);
      end;
    until FindNext(Found) <> 0;
    FindClose(Found);
  end;
end;

function PortIndex(const Port: AnsiString): Int32;
var
  i: Integer;
begin
  for i := 1 to 4 do
    if (Port = 'com' + Chr(Ord('0') + i)) or (Port = 'COM' + Chr(Ord('0') + i)) then
    begin
      Result := i - 1;
      Exit;
    end;
{$IFDEF MSWINDOWS}
  Result := -1;
{$ELSE}
  if tvk_setportdev(0, PAnsiChar(Port)) = TVK_OK then Result := 0 else Result := -1;
{$ENDIF}
end;

var
  Settings: tvk_comprm = (baud_index: 3; data_bits_index: 0; parity: 0; stop_bits: 1; poll_timeout: 150;
                          reply_timeout: 500; retry_limit: 1; reserved1: 0; reserved2: 0);  { 9600 8N1 }
  Infos: array[0..15] of tvk_cinf;
  Info: tvk_cinf;
  Receive: tvk_rcvprm;
  Send: tvk_sndprm;
  Target: tvk_discprm;
  Position, Answered, Count, i, r: Int32;
  Dir, Pattern: AnsiString;
begin
  if ParamCount < 4 then
  begin
    WriteLn('usage: tvkdemo PORT DIR PATTERN ID [ID ...]');
    Halt(2);
  end;
  Dir := ParamStr(2);
  Pattern := ParamStr(3);
  r := PortIndex(ParamStr(1));
  if r >= 0 then r := tvk_open(r, Settings);
  if r <> TVK_OK then
  begin
    WriteLn('cannot open ', ParamStr(1), ': result ', r);
    Halt(3);
  end;
  StartProgress;

  for i := 4 to ParamCount do tvk_idtbladd(PAnsiChar(AnsiString(ParamStr(i))));
  Position := 1;
  Count := tvk_idtblgetidno;
  if Count > 16 then Count := 16;
  Answered := tvk_polling(Position, Count);
  Check('poll', Answered);
  WriteLn('poll: ', Answered, ' answered');
  Count := 0;
  r := tvk_getcinffirst(Info);
  while (r = TVK_OK) and (Count < Answered) do
  begin
    Infos[Count] := Info;
    Inc(Count);
    if Info.reply_form = 0 then
      WriteLn('  ', TvkStationIdText(Info.station_id), ' status ', Info.status, ' kind ', Info.kind, ': ',
              Info.file_count, ' files, ', Info.total_bytes, ' bytes')
    else
      WriteLn('  ', TvkStationIdText(Info.station_id), ' status ', Info.status, ' kind ', Info.kind,
              ' (short reply)');
    r := tvk_getcinfnext(Info);
  end;

  for i := 0 to Count - 1 do
    if (Infos[i].reply_form = 0) and (Infos[i].file_count > 0) then
    begin
      FillChar(Receive, SizeOf(Receive), 0);
      Receive.station_id := Infos[i].station_id;
      Receive.file_count := Infos[i].file_count;
      Receive.total_bytes := Infos[i].total_bytes;
      WriteLn('receive from ', TvkStationIdText(Receive.station_id), ':');
      r := tvk_filerecv(PAnsiChar(Dir), Receive);
      FlushProgress;
      Check('receive', r, True);
      if r = TVK_OK then WriteLn('receive: ', Receive.file_count, ' files');
    end;

  FillChar(Send, SizeOf(Send), 0);
  Send.station_id := TvkStationId(ParamStr(4));
  CountMatches(Pattern, Count, r);
  if Count = 0 then Count := 1;  { none: the library says that nothing matches (-15) }
  Send.file_count := Count;
  Send.total_bytes := r;
  WriteLn('send ', Pattern, ' to ', ParamStr(4), ':');
  r := tvk_filesend(PAnsiChar(Pattern), Send);
  FlushProgress;
  Check('send', r);
  if r = TVK_OK then WriteLn('send: done');

  Target.station_id := TvkStationId(ParamStr(4));
  r := tvk_disconnect(0, @Target);
  Check('disconnect', r);
  if r = TVK_OK then WriteLn('disconnect ', ParamStr(4), ': done');
  r := tvk_disconnect(1, nil);
  Check('disconnect all', r);
  if r = TVK_OK then WriteLn('disconnect all: done');

  tvk_sethwnd(0, 0);
  tvk_close;
  if Failed then Halt(1);
end.
