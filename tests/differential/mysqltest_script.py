"""Reads the SQL statements out of a mysqltest script (the server's regression-suite format).

Only the statements that a plain client would send are kept, in order. The test tool's own
commands (variables, loops, connections, files, result filters) are dropped with everything
inside their blocks: what they compute depends on the tool, not on the server. Work is done on
bytes decoded as Latin-1, so every byte maps to one character and back unchanged.
"""

import re

# The tool's command words. A command whose first word is one of these is the tool's, not SQL.
TOOL_COMMANDS = frozenset("""
append_file assert cat_file change_user character_set chmod connect connection copy_file
copy_files_wildcard dec delimiter die diff_files dirty_close disable_abort_on_error disable_column_names
disable_connect_log disable_cursor_protocol disable_info disable_metadata
disable_non_blocking_api disable_parsing disable_prepare_warnings disable_ps2_protocol
disable_ps_protocol disable_query_log disable_reconnect disable_result_log
disable_service_connection disable_session_track_info disable_testcase disable_view_protocol
disable_warnings disconnect echo enable_abort_on_error enable_column_names enable_connect_log
enable_cursor_protocol enable_info enable_metadata enable_non_blocking_api enable_parsing
enable_prepare_warnings enable_ps2_protocol enable_ps_protocol enable_query_log
enable_reconnect enable_result_log enable_service_connection enable_session_track_info
enable_testcase enable_view_protocol enable_warnings end end_timer error eval eval_result evalp
exec exec_in_background execw exit expr file_exists force-cpdir force-rmdir horizontal_results
if inc let list_files list_files_append_file list_files_write_file lowercase_result mkdir
move_file output partially_sorted_result perl ping query query_attributes query_horizontal
query_vertical real_sleep reap remove_file remove_files_wildcard replace_column
replace_numeric_round replace_regex replace_result require reset_connection result_format
rmdir save_master_pos send send_eval send_quit send_shutdown shutdown_server skip sleep
sorted_result source start_timer sync_slave_with_master sync_with_master system
vertical_results wait_for_slave_to_stop while write_file write_line
""".split())

# Commands whose argument is a statement that the tool sends as it is.
STATEMENT_COMMANDS = frozenset({"query", "query_vertical", "query_horizontal", "send"})
# Commands followed by lines of text up to a terminator line (EOF unless named).
TEXT_BLOCK_COMMANDS = frozenset({"perl", "write_file", "append_file"})
BLOCK_OPENERS = frozenset({"if", "while"})

_FIRST_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_-]*")


class Script:
    """What a script yields: its statements and the include files it names."""

    def __init__(self):
        self.statements = []
        self.sources = []


def _first_word(text):
    match = _FIRST_WORD.match(text)
    return match.group(0).lower() if match else ""


class _Reader:
    """Splits the script into commands the way the test tool does: at the current delimiter
    outside quotes, with comment and dash-command lines at the start of a command."""

    def __init__(self, text):
        self.text = text
        self.pos = 0
        self.delimiter = ";"

    def at_end(self):
        return self.pos >= len(self.text)

    def _skip_blank(self):
        text = self.text
        while self.pos < len(text) and text[self.pos] in " \t\r\n":
            self.pos += 1

    def _rest_of_line(self):
        end = self.text.find("\n", self.pos)
        end = len(self.text) if end < 0 else end
        line = self.text[self.pos : end]
        self.pos = end + 1
        return line

    def lines_until(self, terminator):
        while not self.at_end():
            if self._rest_of_line().strip() == terminator:
                return

    def next_command(self):
        """Returns (kind, text): kind is "line" for # and -- lines, "close" for }, "open" for
        an if/while head ending at {, "command" for text up to the delimiter; None at the end."""
        self._skip_blank()
        if self.at_end():
            return None
        text = self.text
        first = text[self.pos]
        if first in "#-":
            return ("line", self._rest_of_line())
        if first == "}":
            self.pos += 1
            return ("close", "}")
        start = self.pos
        delimiter = self.delimiter
        quote = None
        while self.pos < len(text):
            char = text[self.pos]
            if quote:
                if char == "\\" and quote != "`":
                    self.pos += 2
                    continue
                if char == quote:
                    quote = None
                self.pos += 1
                continue
            if text.startswith(delimiter, self.pos):
                command = text[start : self.pos]
                self.pos += len(delimiter)
                return ("command", command)
            if char == "{" and _first_word(text[start : self.pos]) in BLOCK_OPENERS:
                self.pos += 1
                return ("open", text[start : self.pos])
            if char in "'\"`":
                quote = char
            self.pos += 1
        return ("command", text[start:])


def read_script(text):
    """Parses a script's text (Latin-1 decoded) into a Script."""
    script = Script()
    reader = _Reader(text)
    depth = 0
    parsing = True
    while True:
        item = reader.next_command()
        if item is None:
            break
        kind, command = item
        if kind == "close":
            depth = max(0, depth - 1)
            continue
        if kind == "open":
            depth += 1
            continue
        if kind == "line":
            if not command.startswith("--"):
                continue
            command = command[2:]
            word = _first_word(command)
            if word not in TOOL_COMMANDS:
                continue  # an SQL-style comment line
        command = command.strip()
        word = _first_word(command)
        if word not in TOOL_COMMANDS:
            if depth == 0 and parsing and command:
                script.statements.append(command)
            continue
        argument = command[len(word) :].strip()
        if word == "disable_parsing":
            parsing = False
        elif word == "enable_parsing":
            parsing = True
        elif word == "end":
            depth = max(0, depth - 1)
        elif word in TEXT_BLOCK_COMMANDS:
            reader.lines_until(_text_block_terminator(word, argument))
        elif depth > 0 or not parsing:
            continue
        elif word == "exit":
            break
        elif word == "source":
            script.sources.append(argument.rstrip(";").strip())
        elif word == "delimiter":
            reader.delimiter = argument.split()[0] if argument else ";"
        elif word in STATEMENT_COMMANDS and argument:
            script.statements.append(argument)
    return script


def _text_block_terminator(word, argument):
    words = argument.split()
    # perl [TERMINATOR]; write_file FILE [TERMINATOR]
    position = 0 if word == "perl" else 1
    return words[position] if len(words) > position else "EOF"
