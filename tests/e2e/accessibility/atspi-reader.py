#!/usr/bin/python3
# Reads one application's accessibility tree over AT-SPI for the end-to-end tests.
# Started with the application's process id; takes one command per line on stdin and
# answers each with one JSON line on stdout:
#   tree      the web document's tree as the engine holds it now: role, name,
#             description, states, attributes, relations, value, text and children
#   events    the live-region and alert events seen since the previous "events"
import json
import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib  # noqa: E402

TARGET_PID = int(sys.argv[1])
# Stands in a node's text for each child object.
OBJECT_REPLACEMENT = '\ufffc'
# Listened to as a screen reader does: the engine tells only of the changes someone listens
# for, and the client's cached states and names follow those events.
EVENT_TYPES = ['object:children-changed', 'object:text-changed', 'object:announcement', 'object:state-changed',
               'object:property-change']
events = []


def has_interface(node, name):
    try:
        return name in node.get_interfaces()
    except GLib.Error:
        return False


def text_of(node):
    if not has_interface(node, 'Text'):
        return None
    try:
        return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
    except GLib.Error:
        return None


def value_of(node):
    if not has_interface(node, 'Value'):
        return None
    try:
        return {
            'now': Atspi.Value.get_current_value(node),
            'min': Atspi.Value.get_minimum_value(node),
            'max': Atspi.Value.get_maximum_value(node),
            'text': Atspi.Value.get_text(node) if hasattr(Atspi.Value, 'get_text') else None,
        }
    except GLib.Error:
        return None


# The text a node shows, its children's in the places they hold in it.
def shown_text(node, depth=0):
    if node is None or depth > 20:
        return ''
    children = [node.get_child_at_index(i) for i in range(node.get_child_count())]
    text = text_of(node)
    if text is None:
        return ''.join(shown_text(child, depth + 1) for child in children)
    parts = []
    for char in text:
        if char == OBJECT_REPLACEMENT:
            parts.append(shown_text(children.pop(0) if children else None, depth + 1))
        else:
            parts.append(char)
    return ''.join(parts)


# Each relation's targets, as their names or, for a nameless one, the texts they show.
def relations_of(node):
    found = {}
    try:
        for relation in node.get_relation_set() or []:
            kind = Atspi.RelationType(relation.get_relation_type()).value_nick
            targets = [relation.get_target(i) for i in range(relation.get_n_targets())]
            found[kind] = [target.get_name() or shown_text(target) for target in targets]
    except GLib.Error:
        pass
    return found


def describe(node, depth=0):
    if depth > 60:
        return None
    try:
        states = sorted(Atspi.StateType(state).value_nick for state in node.get_state_set().get_states())
        entry = {
            'role': node.get_role_name(),
            'name': node.get_name(),
            'description': node.get_description(),
            'states': states,
            'attributes': dict(node.get_attributes() or {}),
            'relations': relations_of(node),
            'value': value_of(node),
            'text': text_of(node),
            'children': [],
        }
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                described = describe(child, depth + 1)
                if described is not None:
                    entry['children'].append(described)
        return entry
    except GLib.Error:
        return None


def find_document(node, depth=0):
    if depth > 40:
        return None
    try:
        if node.get_role_name() == 'document web':
            return node
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            found = child is not None and find_document(child, depth + 1)
            if found:
                return found
    except GLib.Error:
        return None
    return None


def application():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == TARGET_PID:
                return app
        except GLib.Error:
            continue
    return None


def on_event(event):
    source = event.source
    try:
        attributes = dict(source.get_attributes() or {})
        added = event.any_data if isinstance(event.any_data, Atspi.Accessible) else None
        events.append({
            'type': event.type,
            'role': source.get_role_name(),
            'id': attributes.get('id'),
            'live': attributes.get('container-live') or attributes.get('live'),
            'addedRole': added.get_role_name() if added else None,
            'addedLive': dict(added.get_attributes() or {}).get('live') if added else None,
            'text': text_of(added) if added else (event.any_data if isinstance(event.any_data, str) else None),
        })
    except GLib.Error:
        pass


def answer(payload):
    sys.stdout.write(json.dumps(payload) + '\n')
    sys.stdout.flush()


def on_command(channel, condition):
    line = channel.readline()
    if not line:
        Atspi.event_quit()
        return False
    command = line.strip()
    if command == 'tree':
        app = application()
        document = app and find_document(app)
        # WebKitGTK tells of no change of a name drawn from content (a label's new language):
        # the engine is asked afresh, not the client's cache.
        if document:
            document.clear_cache()
        answer({'tree': describe(document) if document else None})
    elif command == 'events':
        seen = list(events)
        events.clear()
        answer({'events': seen})
    else:
        answer({'error': f'unknown command: {command}'})
    return True


listener = Atspi.EventListener.new(on_event)
for event_type in EVENT_TYPES:
    listener.register(event_type)
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, on_command)
answer({'ready': True})
Atspi.event_main()
