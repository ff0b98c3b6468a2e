#!/usr/bin/python3
# One member of a fleet's central alert handlers on a RabbitMQ cluster, as
# docs/fleet.md sets them up: a quorum queue (replicated on the cluster's
# nodes) bound to amq.topic, where RabbitMQ's MQTT plugin puts what the
# hubs' bridges publish, takes the hubs' service events; every member
# consumes from it (each message goes to one of them) and acknowledges
# what it has written down (at least once). Each message is written to
# standard output as one line: the receipt time (Unix seconds), the routing
# key (the MQTT topic with "." for "/") and the payload.
#
#   fleet_amqp_consumer.py AMQP_PORT [QUEUE]
#
# Needs python3-pika (Debian). Stops at SIGTERM or SIGINT, or when its
# node is gone.
import signal
import sys
import time

import pika

EVENTS = "sites.*.pt:j1.mt:evt.rt:app.rn:wary_fox.ad:1"


def main():
    port = int(sys.argv[1])
    queue = sys.argv[2] if len(sys.argv) > 2 else "waryfox-alerts"
    connection = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", port))
    channel = connection.channel()
    channel.queue_declare(queue, durable=True, arguments={"x-queue-type": "quorum"})
    channel.queue_bind(queue, "amq.topic", routing_key=EVENTS)
    channel.basic_qos(prefetch_count=100)

    def on_message(ch, method, _properties, body):
        text = body.decode("utf-8", "replace").replace("\n", " ")
        sys.stdout.write(f"{time.time():.6f} {method.routing_key} {text}\n")
        sys.stdout.flush()
        ch.basic_ack(method.delivery_tag)

    def stop(*_):
        channel.stop_consuming()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    channel.basic_consume(queue, on_message)
    sys.stderr.write(f"fleet_amqp_consumer: consuming {queue}\n")
    channel.start_consuming()


if __name__ == "__main__":
    main()
